"""A share over a real link: the helper in a network namespace of its own whose link to the
server has round-trip delay, jitter and loss (link_rig.py), while the server and the viewer keep
a clean network. Behaviour only: the bounds are generous, the machine is shared.
"""
import statistics
import time

import pytest

import field_rig
import link_rig
import livekit_rig
from capture_proc import CaptureProcess

IDENTITY = "quorvix-capture"
SHARE = {"width": 640, "height": 360, "fps": 15, "maxBitrateKbps": 800}
GONE_WITHIN = 10.0     # a server that is gone is reported within this
MARGIN = 5.0           # added to every wait for a busy machine and the link's round trips


@pytest.fixture(scope="module")
def lan(isolated_network):
    # Decided once the run is inside its namespace, not while the tests are collected.
    why_not = link_rig.available()
    if why_not:
        pytest.skip(why_not)
    with link_rig.Lan() as lan:
        yield lan


@pytest.fixture
def server(lan):
    server = lan.server().start()
    yield server
    server.close()


@pytest.fixture
def link(lan):
    link = lan.link("capture")
    yield link
    link.close()


@pytest.fixture
def share_over(bin_dir, server, link, room_name):
    """share_over(ms, jitter) → (helper, viewer): the link's one-way delay set first (the helper
    joins over it), then the helper in the link's namespace shares the lab canvas and a viewer on
    the clean side clocks its frames."""
    started = []

    def share(ms: float, jitter: float = 0):
        link.delay(ms, jitter)
        rtt = link.rtt_ms()
        print(f"round trip {rtt} ms (one way {ms} ± {jitter} ms)")
        # The delay is really on the link (load only adds to it).
        assert rtt is not None and rtt >= 2 * (ms - jitter) * 0.9, rtt
        cap = CaptureProcess(*link.command(str(bin_dir / "quorvix-capture"), "--lab-synthetic"))
        started.append(cap)
        assert cap.wait_event(lambda e: True, 10) is not None, "no ready event"
        field_rig.share(cap, server, room_name, IDENTITY, SHARE)
        viewer = field_rig.FrameClock(server, room_name, IDENTITY).start()
        started.append(viewer)
        assert livekit_rig.wait_until(lambda: viewer.video_frames >= 10, 30), cap.describe()
        return cap, viewer

    yield share
    for thing in reversed(started):
        thing.close()


def _stats(cap, since: int) -> list[dict]:
    return [e["d"] for e in cap.snapshot()[since:] if e.get("t") == "stats"]


def _flows_on(cap, viewer, server, room):
    """After an impairment: frames keep coming and the server lists one helper with one share.
    (How soon the rate is back is the engine's bandwidth estimate at work, slower the longer the
    round trip: the benchmarks measure it.)"""
    t = time.monotonic()
    assert livekit_rig.wait_until(lambda: viewer.fps(t, time.monotonic()) * (time.monotonic() - t) >= 10, 30), \
        "the video did not flow again\n" + cap.describe()
    assert cap.wait_event(lambda e: e.get("t") == "stats" and e["d"]["bitrateKbps"] > 0, 5,
                          len(cap.snapshot())) is not None, cap.describe()
    listed = [p for p in server.list_participants(room) if p.identity == IDENTITY]
    assert len(listed) == 1 and [t.name for t in listed[0].tracks].count("screen_share") == 1, listed


@pytest.mark.timeout(180)
def test_a_lossy_link_with_a_long_round_trip_keeps_the_share_running(share_over, link, server, room_name):
    cap, viewer = share_over(50)
    mark = len(cap.snapshot())
    link.loss(3)
    sent0, t0 = link.sent_bytes(), time.monotonic()
    time.sleep(20)
    sent1, t1 = link.sent_bytes(), time.monotonic()
    stats = _stats(cap, mark)
    link.clear()
    assert cap.wait_event(field_rig.lost, 0, mark) is None, cap.describe()

    # Frames kept arriving all along: no five-second stretch without one, and a flowing rate.
    per_5s = [len(viewer.gaps(a, a + 5)) - 1 for a in range(int(t0), int(t1) - 4, 5)]
    assert all(n > 0 for n in per_5s), f"frames per 5 s under loss: {per_5s}"
    assert viewer.fps(t0, t1) > SHARE["fps"] / 4, f"frames per 5 s under loss: {per_5s}"

    # The stats kept coming, twice a second, and tell what happened on the link.
    assert len(stats) >= 0.5 * (t1 - t0) * 2, f"{len(stats)} stats in {t1 - t0:.0f} s"
    fps = statistics.median(d["fps"] for d in stats)
    assert SHARE["fps"] / 2 <= fps <= SHARE["fps"] * 1.5, fps
    # What the helper says it sent is what left its namespace, less the packets' own overhead.
    reported = sum(d["bitrateKbps"] for d in stats) * 125 / 2
    on_link = sent1 - sent0
    print(f"reported {reported * 8 / (t1 - t0) / 1000:.0f} kbit/s, link {on_link * 8 / (t1 - t0) / 1000:.0f} kbit/s")
    assert 0.4 * on_link <= reported <= 1.05 * on_link, (reported, on_link)
    assert reported * 8 / (t1 - t0) / 1000 <= SHARE["maxBitrateKbps"] * 1.5
    tops = [max(d["videoLayers"], key=lambda l: l["width"]) for d in stats if d.get("videoLayers")]
    assert tops and sum(t["active"] for t in tops) >= 0.8 * len(tops), tops[-3:]
    assert all(0 <= t["fps"] <= SHARE["fps"] * 1.5 and t["bitrateKbps"] >= 0 for t in tops), tops[-3:]
    _flows_on(cap, viewer, server, room_name)


@pytest.mark.timeout(180)
def test_a_silent_outage_is_ridden_out_over_a_long_round_trip(share_over, link, server, room_name):
    cap, viewer = share_over(50)
    seconds = 25
    mark = len(cap.snapshot())
    answered, cut_at, back_at = field_rig.silence(cap, link.cut, link.clear, seconds)
    assert answered is not None, "no answer to a command during the outage\n" + cap.describe()
    assert viewer.fps(cut_at + 2, back_at) < SHARE["fps"] / 3, "frames passed the cut"
    first = livekit_rig.wait_until(lambda: viewer.first_after(back_at), 3 + MARGIN, 0.05)
    assert first is not None, f"no frame within {3 + MARGIN:.0f} s of the network's return\n" + cap.describe()
    print(f"{seconds} s silence at {link.rtt_ms()} ms round trip: frames again {first - back_at:.2f} s after")
    assert cap.wait_event(field_rig.lost, 0, mark) is None, cap.describe()
    _flows_on(cap, viewer, server, room_name)


@pytest.mark.timeout(180)
def test_the_refusal_rule_holds_at_a_200ms_round_trip(share_over, link, server, room_name):
    """The liveness probe runs while the engine reconnects: over a slow link that answers it must
    not count as gone (a silence long enough for the engine to reconnect is ridden out), and a
    server that really refuses is still reported soon."""
    cap, viewer = share_over(100)
    mark = len(cap.snapshot())
    link.cut()
    time.sleep(18)   # past the engine's ping timeout: it reconnects, and the probe runs
    link.clear()
    back_at = time.monotonic()
    first = livekit_rig.wait_until(lambda: viewer.first_after(back_at), 3 + MARGIN, 0.05)
    assert first is not None, "no frame after the silence\n" + cap.describe()
    assert cap.wait_event(field_rig.lost, 0, mark) is None, cap.describe()
    _flows_on(cap, viewer, server, room_name)
    assert cap.wait_event(field_rig.lost, 0, mark) is None, cap.describe()

    gone_at = time.monotonic()
    server.kill()
    ev = cap.wait_event(field_rig.lost, GONE_WITHIN + MARGIN, mark)
    assert ev is not None and ev["d"]["reason"] == "publish connection lost", cap.describe()
    print(f"server killed at a 200 ms round trip: reported lost after {time.monotonic() - gone_at:.1f} s")

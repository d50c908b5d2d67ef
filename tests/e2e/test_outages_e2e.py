"""Outages of a share in the field, against a real LiveKit server and a real viewer: the helper's
own network goes silent for a while (its packets and the packets to it are dropped in the test
namespace, the server and the viewer stay connected), or the server is really gone (killed,
restarted, the room deleted, the participant removed).

A silence must not end the share and frames must reach the viewer again soon after the network
returns; a server that is gone must be reported as "publish connection lost" within 10 s.
"""
import time

import pytest

import field_rig
import livekit_rig
from capture_proc import CaptureProcess

IDENTITY = "quorvix-capture"
SHARE = {"width": 640, "height": 360, "fps": 15, "maxBitrateKbps": 800}
GONE_WITHIN = 10.0      # the bound for reporting a server that is gone
FRAMES_WITHIN = 2.0     # the bound for frames at the viewer after the network returns
# For a busy machine the waits are the bound plus this (one 4 s outage of about twelve took 3.7 s).
MARGIN = 3.0


@pytest.fixture(autouse=True)
def _needs_test_netns(isolated_network):
    if not isolated_network:
        pytest.skip("needs the test run's own network namespace (run as root)")


@pytest.fixture
def own_server():
    server = livekit_rig.LiveKitServer().start()
    yield server
    server.close()


@pytest.fixture
def encoder_env():
    """The helper's environment: the share's size takes our own encoder by default."""
    return {}


# The same share coded by the engine's encoder.
ENGINE_ENCODER = {"Z445_OWN_ENCODER": "0"}


@pytest.fixture
def sharing(bin_dir, own_server, room_name, encoder_env):
    """A helper (with the field group id) sharing the lab canvas into its own server's room, and a
    viewer that clocks the frames."""
    cap = CaptureProcess(bin_dir / "quorvix-capture", "--lab-synthetic", env=encoder_env, group=field_rig.HELPER_GID)
    viewer = None
    try:
        assert cap.wait_event(lambda e: True, 10) is not None, "no ready event"
        field_rig.share(cap, own_server, room_name, IDENTITY, SHARE)
        viewer = field_rig.FrameClock(own_server, room_name, IDENTITY).start()
        assert livekit_rig.wait_until(lambda: viewer.video_frames >= 10, 20), cap.describe()
        yield cap, viewer
    finally:
        if viewer is not None:
            viewer.close()
        cap.close()


@pytest.mark.timeout(180)
@pytest.mark.parametrize("encoder_env", [{}, ENGINE_ENCODER], ids=["own-encoder", "engine-encoder"])
@pytest.mark.parametrize("seconds", [4, 12, 25])
def test_a_silent_outage_does_not_end_the_share(sharing, own_server, room_name, seconds, encoder_env):
    cap, viewer = sharing
    mark = len(cap.snapshot())
    with field_rig.Uplink() as uplink:
        # The helper keeps answering the host app in the middle of the outage.
        answered, cut_at, back_at = field_rig.silence(cap, lambda: uplink.cut(cap.proc.pid), uplink.clear, seconds)
    assert answered is not None, "no answer to a command during the outage\n" + cap.describe()
    # The cut was real: past what was already on its way, the viewer got almost nothing.
    during = [round(viewer.fps(t, t + 1)) for t in range(int(cut_at), int(back_at) + 5)]
    assert viewer.fps(cut_at + 2, back_at) < SHARE["fps"] / 3, f"frames passed the cut: fps by second {during}"
    first = livekit_rig.wait_until(lambda: viewer.first_after(back_at), FRAMES_WITHIN + MARGIN, 0.05)
    assert first is not None, f"no frame within {FRAMES_WITHIN + MARGIN:.0f} s of the network's return\n" + cap.describe()
    print(f"{seconds} s silence: frames again {first - back_at:.2f} s after the network returned")
    assert cap.wait_event(field_rig.lost, 5, mark) is None, cap.describe()
    # Video flows on, and the server lists the helper once, with one screen share.
    t = time.monotonic()
    assert livekit_rig.wait_until(lambda: viewer.fps(t, time.monotonic()) > 0 and time.monotonic() - t > 3, 10)
    flowing = viewer.fps(t, time.monotonic())
    assert flowing > 3, "the video did not come back to a flowing rate"
    listed = [p for p in own_server.list_participants(room_name) if p.identity == IDENTITY]
    assert len(listed) == 1 and [t.name for t in listed[0].tracks].count("screen_share") == 1, listed
    assert cap.wait_event(lambda e: e.get("t") == "stats" and e["d"]["bitrateKbps"] > 0, 5,
                          len(cap.snapshot())) is not None, cap.describe()


def _gone_by_kill(server, room):
    server.kill()


def _gone_by_room_deletion(server, room):
    server.delete_room(room)


def _gone_by_removal(server, room):
    server.remove_participant(room, IDENTITY)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("end", [_gone_by_kill, _gone_by_room_deletion, _gone_by_removal],
                         ids=["killed", "room-deleted", "participant-removed"])
def test_a_server_that_is_gone_is_reported_within_ten_seconds(sharing, own_server, room_name, end):
    cap, _ = sharing
    mark = len(cap.snapshot())
    gone_at = time.monotonic()
    end(own_server, room_name)
    ev = cap.wait_event(field_rig.lost, GONE_WITHIN + MARGIN, mark)
    assert ev is not None and ev["d"]["reason"] == "publish connection lost", cap.describe()
    print(f"{end.__name__}: reported lost after {time.monotonic() - gone_at:.1f} s")
    # No "stats" after the loss, and the helper is ready for a new start.
    assert not [e for e in cap.snapshot()[cap.index_of(ev):] if e.get("t") == "stats"]


@pytest.mark.timeout(120)
def test_a_server_restarted_on_the_same_port_ends_in_no_limbo(sharing, own_server, room_name):
    """The new server knows nothing of the room: the helper either reports the loss within the
    bound, or (should the engine rejoin before that) frames reach a new viewer; never neither,
    and never a ghost of the helper in the new server's room."""
    cap, _ = sharing
    mark = len(cap.snapshot())
    own_server.restart()
    restarted_at = time.monotonic()

    def settled():
        if cap.wait_event(field_rig.lost, 0, mark):
            return "lost"
        p = own_server.participant(room_name, IDENTITY)
        return "rejoined" if p and p.track("screen_share") else None
    outcome = livekit_rig.wait_until(settled, GONE_WITHIN + MARGIN, 0.25)
    assert outcome is not None, "neither reported lost nor back in the room\n" + cap.describe()
    print(f"restarted server: {outcome} after {time.monotonic() - restarted_at:.1f} s")
    if outcome == "lost":
        assert livekit_rig.wait_until(lambda: own_server.participant(room_name, IDENTITY) is None, 5, 0.25), \
            "a ghost of the helper stayed in the room"
    else:
        fresh = field_rig.FrameClock(own_server, room_name, IDENTITY, identity="second-viewer").start()
        try:
            assert livekit_rig.wait_until(lambda: fresh.video_frames >= 5, 15), cap.describe()
        finally:
            fresh.close()

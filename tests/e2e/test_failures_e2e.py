"""quorvix-capture with the real library against a real LiveKit server that fails: a server that
dies, a network that pauses, a refused start whose text must not leak secrets, and a host app
that closes the helper's input right after "start"."""
import os
import subprocess
import time

import pytest

import livekit_rig
from capture_proc import CaptureProcess

IDENTITY = "quorvix-capture"
SHARE = {"width": 640, "height": 360, "fps": 15, "maxBitrateKbps": 800}


@pytest.fixture
def helper(bin_dir):
    exe = bin_dir / "quorvix-capture"
    procs = []

    def start() -> CaptureProcess:
        p = CaptureProcess(exe, "--lab-synthetic")
        procs.append(p)
        assert p.wait_event(lambda e: True, 10) is not None, "no ready event"
        return p

    yield start
    for p in procs:
        p.close()


@pytest.fixture
def own_server():
    """A server of the test's own, which the test may kill or cut off."""
    server = livekit_rig.LiveKitServer().start()
    yield server
    server.close()


def start_sharing(cap, server, room, **publish):
    token = server.token(IDENTITY, room)
    cap.hide(token, server.api_secret)
    mark = len(cap.snapshot())
    cap.send("start", {"sourceId": "lab:canvas",
                       "publish": {"url": server.url, "token": token, "share": SHARE, **publish}})
    ev = cap.wait_event(lambda e: e.get("t") in ("error", "state"), 45, mark)
    assert ev is not None and ev["d"].get("state") == "capturing", cap.describe()
    sending = cap.wait_event(lambda e: e.get("t") == "stats" and e["d"]["bitrateKbps"] > 0, 20,
                             cap.index_of(ev))
    assert sending is not None, cap.describe()
    return cap.index_of(sending)


def lost(e):
    return e.get("t") == "state" and e["d"].get("state") == "error"


@pytest.mark.timeout(120)
def test_a_dead_server_ends_the_share_within_seconds(helper, own_server, room_name):
    cap = helper()
    start_sharing(cap, own_server, room_name)
    mark = len(cap.snapshot())
    killed_at = time.monotonic()
    own_server._proc.kill()  # the server process dies: its sockets close, nothing answers
    ev = cap.wait_event(lost, 30, mark)
    noticed = time.monotonic() - killed_at
    assert ev is not None and ev["d"]["reason"] == "publish connection lost", cap.describe()
    print(f"dead server noticed after {noticed:.1f} s")
    # Well within the engine's own 20 s of retries; the helper's goal is 10 s.
    assert noticed < 15, f"{noticed:.1f} s"
    assert cap.close() == 0


def _drop_loopback(on: bool):
    rule = ["INPUT", "-i", "lo", "-j", "DROP"]
    subprocess.run(["iptables", "-A" if on else "-D", *rule], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.mark.timeout(150)
def test_a_three_second_network_pause_does_not_end_the_share(helper, own_server, room_name):
    if os.environ.get("QUORVIX_NETNS_ACTIVE") != "1":
        pytest.skip("needs the test run's own network namespace (run as root)")
    cap = helper()
    start_sharing(cap, own_server, room_name)
    mark = len(cap.snapshot())
    _drop_loopback(True)
    try:
        time.sleep(3)
    finally:
        _drop_loopback(False)
    resumed_at = len(cap.snapshot())
    # The share goes on: no "state" event for a good while, and bytes flow again.
    assert cap.wait_event(lost, 25, mark) is None, cap.describe()
    assert cap.wait_event(lambda e: e.get("t") == "stats" and e["d"]["bitrateKbps"] > 0, 5,
                          resumed_at) is not None, cap.describe()
    p = own_server.participant(room_name, IDENTITY)
    assert p is not None and p.track("screen_share") is not None
    assert cap.close() == 0


@pytest.mark.timeout(120)
def test_a_refused_start_shows_no_secret_and_keeps_its_words(helper, livekit_server, room_name):
    refused = livekit_server.token(IDENTITY, room_name, secret="x" * 48)
    header, payload, signature = refused.split(".")
    ice = [{"urls": "turn:127.0.0.1:3478", "username": "e", "credential": "401"},
           {"urls": ["stun:127.0.0.1:3478"], "username": "quorvix-turn-user", "credential": signature}]
    cap = helper()
    cap.hide(refused, livekit_server.api_secret, signature)
    mark = len(cap.snapshot())
    cap.send("start", {"sourceId": "lab:canvas", "publish": {
        "url": livekit_server.url, "token": refused, "iceServers": ice, "share": SHARE}})
    ev = cap.wait_event(lambda e: e.get("t") in ("error", "state"), 60, mark)
    assert ev is not None and ev["t"] == "error", cap.describe()
    message = ev["d"]["message"]
    assert message.startswith("publish failed: "), cap.describe()
    # The engine's own words come through as they are ("engine", "signal", "failure", ...),
    # not cut up by a one-letter ICE user name.
    assert "[redacted]ngin" not in message and "r[redacted]" not in message, cap.describe()
    assert "engine" in message or "signal" in message or "connect" in message, cap.describe()
    for piece in (refused, header[4:12], payload[10:18], signature[5:13], "quorvix-turn-user"):
        assert cap.leaked(piece) == [], piece[:3]
    assert cap.close() == 0


@pytest.mark.timeout(120)
def test_end_of_input_right_after_start_leaves_no_one_in_the_room(helper, livekit_server, room_name):
    token = livekit_server.token(IDENTITY, room_name)
    cap = helper()
    cap.hide(token, livekit_server.api_secret)
    cap.send("start", {"sourceId": "lab:canvas",
                       "publish": {"url": livekit_server.url, "token": token, "share": SHARE}})
    assert cap.close(timeout=30) == 0
    # The helper left the room itself: the server lists no one (a ghost would stay ~20 s).
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None,
                                  3, 0.2), "a ghost participant stayed in the room"


def answers(cap, mark, n, timeout):
    """The next n "state"/"error" events after `mark`."""
    def got():
        return [e for e in cap.snapshot()[mark:] if e.get("t") in ("state", "error")]
    assert livekit_rig.wait_until(lambda: len(got()) >= n, timeout, 0.05), cap.describe()
    return got()[:n]


@pytest.mark.timeout(120)
def test_a_stop_right_behind_a_start_leaves_nothing_in_the_room(helper, livekit_server, room_name):
    token = livekit_server.token(IDENTITY, room_name)
    cap = helper()
    cap.hide(token, livekit_server.api_secret)
    start = {"sourceId": "lab:canvas",
             "publish": {"url": livekit_server.url, "token": token, "share": SHARE}}
    cap.send("start", start)
    cap.send("stop")
    first, second = answers(cap, 0, 2, 30)
    assert first["d"] == {"state": "error", "reason": "the capture was stopped before it started"}
    assert second["d"] == {"state": "stopped"}
    # "stopped" means gone: no participant, no track, not even for a moment afterwards.
    for _ in range(10):
        assert livekit_server.participant(room_name, IDENTITY) is None, "the share outlived \"stopped\""
        time.sleep(0.2)
    assert not [e for e in cap.snapshot() if e.get("t") == "stats"]
    # The slot is free again.
    mark = len(cap.snapshot())
    cap.send("start", start)
    assert cap.wait_state("capturing", 45, mark) is not None, cap.describe()
    cap.send("stop")
    assert cap.wait_state("stopped", 20, mark) is not None, cap.describe()
    assert cap.close() == 0


@pytest.mark.timeout(120)
def test_a_connect_that_hangs_does_not_freeze_the_helper(helper, silent_server, livekit_server, room_name):
    url, accepted = silent_server
    token = livekit_server.token(IDENTITY, room_name)
    cap = helper()
    cap.hide(token, livekit_server.api_secret)
    start = {"sourceId": "lab:canvas", "publish": {"url": url, "token": token, "share": SHARE}}
    cap.send("start", start)
    assert livekit_rig.wait_until(lambda: accepted, 10), "the helper never connected"
    # Commands are answered while the connect hangs, and "stop" ends it.
    mark = len(cap.snapshot())
    cap.send("listSources")
    assert cap.wait_event(lambda e: e.get("t") == "sources", 5, mark) is not None, cap.describe()
    cap.send("stop")
    first, second = answers(cap, mark, 2, 8)
    assert first["d"]["reason"] == "the capture was stopped before it started"
    assert second["d"] == {"state": "stopped"}
    # Left alone, the start is given up like any start that does not come up in time.
    mark = len(cap.snapshot())
    cap.send("start", start)
    (given_up,) = answers(cap, mark, 1, 25)
    assert given_up["d"] == {"state": "error", "reason": "the capture did not start in time"}
    # End of input during a hanging connect: the helper exits after its bounded wait, not after
    # the engine's half minute.
    cap.send("start", start)
    assert cap.close(timeout=20) == 0

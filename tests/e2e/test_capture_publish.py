"""quorvix-capture --lab-synthetic publishing into a real LiveKit server, watched by a real subscriber.

Driven over stdin/stdout exactly as the host app does. The access token only ever travels in the
"start" command; no assertion message carries it.
"""
import re

import pytest

import livekit_rig
from capture_proc import CaptureProcess

IDENTITY = "quorvix-capture"
SHARE = {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 3000}
# The lab canvas is 640×360 and is never scaled up, so this box publishes it as it is.
CANVAS = (640, 360)


@pytest.fixture
def helper(bin_dir):
    exe = bin_dir / "quorvix-capture"
    if not exe.exists():
        pytest.fail(f"{exe} is not built")
    procs = []

    def start(*args, env=None) -> CaptureProcess:
        p = CaptureProcess(exe, "--lab-synthetic", *args, env=env)
        procs.append(p)
        assert p.wait_event(lambda e: True, 10) is not None, "no ready event"
        assert p.events[0]["t"] == "ready"
        return p

    yield start
    for p in procs:
        p.close()


def _start(helper_proc, server, room, token, audio="none", timeout=45):
    """Sends "start" as the host app does and returns its outcome: "capturing", "error" or none."""
    helper_proc.hide(token, server.api_secret)
    mark = len(helper_proc.snapshot())
    helper_proc.send("start", {"sourceId": "lab:canvas", "audio": audio,
                               "publish": {"url": server.url, "token": token, "share": SHARE}})
    return helper_proc.wait_event(lambda e: e.get("t") in ("error", "state"), timeout, mark)


def _stats_with_layers(ev):
    if ev.get("t") != "stats":
        return False
    layers = ev["d"].get("videoLayers") or []
    return any(l.get("width", 0) > 0 and l.get("fps", 0) > 0 for l in layers)


@pytest.mark.timeout(120)
def test_lab_canvas_reaches_the_room(livekit_server, room_name, helper, make_subscriber):
    token = livekit_server.token(IDENTITY, room_name)
    cap = helper()
    capturing = _start(cap, livekit_server, room_name, token, audio="system-mix")
    assert capturing is not None and capturing["d"].get("state") == "capturing", cap.describe()
    after = cap.index_of(capturing)

    # The stats while publishing carry the published size and the encoder's layers.
    first = cap.wait_event(lambda e: e.get("t") == "stats", 5, after)
    assert first is not None, cap.describe()
    assert (first["d"]["width"], first["d"]["height"]) == CANVAS
    assert isinstance(first["d"]["videoLayers"], list)
    layered = cap.wait_event(_stats_with_layers, 20, after)
    assert layered is not None, cap.describe()
    for layer in layered["d"]["videoLayers"]:
        assert {"rid", "bytesSent", "width", "height", "fps", "active", "bitrateKbps"} <= layer.keys()
        assert isinstance(layer["rid"], str) and layer["rid"]
    top = max(layered["d"]["videoLayers"], key=lambda l: l["width"])
    # One layer at this size; the encoder may briefly run a step below full size while it ramps up.
    assert top["width"] <= CANVAS[0] and top["height"] <= CANVAS[1] and top["width"] * 9 == top["height"] * 16
    assert 0 < top["fps"] <= SHARE["fps"] * 1.5   # the engine's measured rate jitters around 30
    assert cap.wait_event(lambda e: e.get("t") == "stats" and e["d"]["bitrateKbps"] > 0, 10, after), cap.describe()

    # What the server sees: an H.264 screen share and its audio.
    def listed():
        p = livekit_server.participant(room_name, IDENTITY)
        return p if p and p.track("screen_share") and p.track("screen_share_audio") else None
    p = livekit_rig.wait_until(listed, 15, 0.25)
    assert p is not None, livekit_server.list_participants(room_name)
    video, audio = p.track("screen_share"), p.track("screen_share_audio")
    assert (video.kind, video.source, video.mime_type.lower()) == ("video", "screen_share", "video/h264")
    assert (video.width, video.height) == CANVAS
    assert (audio.kind, audio.source) == ("audio", "screen_share_audio")

    # What a viewer sees: the moving bars of the lab canvas, and the tone.
    sub = make_subscriber(room_name, IDENTITY)
    frames = sub.wait_video(count=30, timeout=30)
    assert len(frames) >= 6, f"{sub.video_frames} frames decoded\n{cap.describe()}"
    recent = [f for f in frames if (f.width, f.height) == CANVAS][-6:]
    assert len(recent) >= 4, [(f.width, f.height) for f in frames]
    fits = [livekit_rig.fit_stripes(f.luma) for f in recent]
    for fit in fits:
        assert fit.match >= 0.9, fit
        assert abs(fit.dark - livekit_rig.DARK) < 25 and abs(fit.light - livekit_rig.LIGHT) < 25, fit
    steps = livekit_rig.stripe_motion([f.phase for f in fits])
    # Leftwards, 4 px a frame. One step may show no movement: a key frame answered at once codes
    # the last picture again, which the viewer shows twice.
    moved = [s for s in steps if s > 0]
    assert len(moved) >= len(steps) - 1 and all(s % livekit_rig.STEP in (0, 1, 3) for s in moved), steps
    assert sub.wait_audio(frames=20, timeout=20), f"{sub.audio_frames} audio frames"
    assert sub.audio_peak > 2000, sub.audio_peak   # the 440 Hz tone at amplitude 8000

    # "stop" closes the room: the helper's participant leaves the server.
    mark = len(cap.snapshot())
    cap.send("stop")
    assert cap.wait_state("stopped", 20, mark) is not None, cap.describe()
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)
    assert cap.close() == 0
    assert cap.leaked(token) == [] and cap.leaked(livekit_server.api_secret) == []


@pytest.mark.timeout(90)
def test_server_side_removal_ends_the_capture(livekit_server, room_name, helper):
    token = livekit_server.token(IDENTITY, room_name)
    cap = helper(env={"Z445_TRACE": "1"})   # with the engine's own records forwarded
    ev = _start(cap, livekit_server, room_name, token)
    assert ev is not None and ev["d"].get("state") == "capturing", cap.describe()
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY), 15, 0.25)
    # Layer trace lines go to stderr; stdout stays protocol lines only.
    assert livekit_rig.wait_until(lambda: "Z445 layer rid=" in cap.stderr_text(), 15, 0.25), cap.describe()
    assert all(e["t"] != "<not json>" for e in cap.snapshot()), "stdout carries a line that is not JSON"

    mark = len(cap.snapshot())
    livekit_server.remove_participant(room_name, IDENTITY)
    lost = cap.wait_state("error", 30, mark)
    assert lost is not None, cap.describe()
    assert lost["d"]["reason"] == "publish connection lost"

    # No stats after the loss, and the session is idle again.
    after = cap.index_of(lost)
    cap.send("stop")
    stopped = cap.wait_state("stopped", 20, after)
    assert stopped is not None, cap.describe()
    assert [e["t"] for e in cap.snapshot()[after + 1:cap.index_of(stopped)] if e["t"] == "stats"] == []
    assert cap.close() == 0
    assert cap.leaked(token) == [] and cap.leaked(livekit_server.api_secret) == []


@pytest.mark.timeout(90)
@pytest.mark.parametrize("refusal", ["foreign_signature", "no_publish_grant"])
def test_refused_publication_is_an_error_without_the_token(livekit_server, room_name, helper, refusal):
    if refusal == "foreign_signature":   # the server refuses the join itself
        token = livekit_server.token(IDENTITY, room_name, secret="x" * 48)
    else:                                # the join succeeds, the publication is refused
        token = livekit_server.token(IDENTITY, room_name, publish=False)
    cap = helper()
    ev = _start(cap, livekit_server, room_name, token, audio="system-mix")
    assert ev is not None, cap.describe()
    if refusal == "foreign_signature":
        assert ev["t"] == "error", cap.describe()
        assert ev["d"]["code"] == "internal"
        assert ev["d"]["message"].startswith("publish failed: "), cap.describe()
        assert token not in ev["d"]["message"], "the error text carries the token"
    else:
        # The engine waits half a minute for a publication the server never grants; the start's
        # give-up, which covers the connect, answers first.
        assert ev["d"] == {"state": "error", "reason": "the capture did not start in time"}, cap.describe()

    # Nothing is left behind: no participant in the room (the abandoned connect leaves once the
    # engine gives up), and the helper takes the next command.
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 40, 0.25)
    mark = len(cap.snapshot())
    cap.send("stop")
    assert cap.wait_state("stopped", 10, mark) is not None, cap.describe()
    assert cap.close() == 0
    assert cap.leaked(token) == []


@pytest.mark.timeout(120)
def test_publish_targets_refused_before_the_room_is_joined(livekit_server, room_name, helper):
    # Boxes that fit the 640×360 canvas below 16 pixels on a side (the engine sends nothing
    # there and aborts the process below 4), and a URL or token with a NUL, which the library
    # would see cut short.
    token = livekit_server.token(IDENTITY, room_name)
    cap = helper()
    cap.hide(token, livekit_server.api_secret)
    cases = [({**SHARE, "width": w, "height": h}, livekit_server.url, token,
              {"code": "bad_request", "message": f"the share box fits this source to {fw}x{fh} pixels, "
                                                 "too small to publish: each side must be at least 16"})
             for (w, h), (fw, fh) in [((1, 1), (2, 2)), ((3, 3), (2, 2)), ((4, 4), (4, 2)), ((5, 7), (4, 2)),
                                      ((1920, 2), (2, 2)), ((2, 1080), (2, 2)), ((28, 1080), (28, 14))]]
    malformed = {"code": "bad_request", "message": "malformed publish target"}
    cases += [(SHARE, livekit_server.url.replace("://", "://\u0000"), token, malformed),
              (SHARE, "ws://127.0.0.1:1\u0000.example.com", token, malformed),
              (SHARE, livekit_server.url, token[:20] + "\u0000" + token[20:], malformed)]
    for share, url, tok, answer in cases:
        mark = len(cap.snapshot())
        # Wrong in shape: a box side below 16, a NUL; 28×1080 only fits the canvas too small.
        wrong = min(share["width"], share["height"]) < 16 or "\u0000" in url + tok
        cap.send("start", {"sourceId": "lab:canvas", "publish": {"url": url, "token": tok, "share": share}},
                 invalid=wrong)
        ev = cap.wait_event(lambda e: e.get("t") in ("error", "state"), 30, mark)
        assert ev == {"t": "error", "d": answer}, cap.describe()
        assert livekit_server.participant(room_name, IDENTITY) is None, share
    # The helper is still there and publishes with a workable box.
    capturing = _start(cap, livekit_server, room_name, token)
    assert capturing is not None and capturing["d"].get("state") == "capturing", cap.describe()
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY), 10, 0.2)
    assert cap.close() == 0


@pytest.mark.timeout(120)
def test_media_goes_over_udp(room_name, helper):
    # Real clients carry media over UDP; ICE-TCP is the fallback. A rig that lets UDP fail
    # measures TCP's behaviour under loss and caps instead.
    with livekit_rig.LiveKitServer(log_level="debug") as server:
        token = server.token(IDENTITY, room_name)
        cap = helper()
        capturing = _start(cap, server, room_name, token)
        assert capturing is not None and capturing["d"].get("state") == "capturing", cap.describe()
        with livekit_rig.Subscriber(server, room_name, IDENTITY) as sub:
            assert len(sub.wait_video(count=10, timeout=30)) >= 10, f"{sub.video_frames} frames decoded"
            # A client may settle on a pair a moment after media first flows: wait for the last.
            pairs = lambda: {who: server.media_transport(who) for who in (IDENTITY, sub.identity)}
            livekit_rig.wait_until(lambda: set(pairs().values()) == {"udp"}, 30, 0.25)
            assert pairs() == {IDENTITY: "udp", sub.identity: "udp"}
        cap.close()
        assert cap.leaked(token) == [] and cap.leaked(server.api_secret) == []
        # The server's debug log carries the ICE passwords of both clients; what the rigs print
        # or save of it (failure tails, benchmark traces) goes through redact.
        log = server.log_path.read_text(errors="replace")
        passwords = set(re.findall(r"ice-pwd:([A-Za-z0-9+/]{8,})", log))
        assert passwords, "no ICE password in the debug log: the check below checks nothing"
        shown = livekit_rig.redact(log, server.api_secret)
        left = sum(p in shown for p in passwords)  # (never the values themselves in a message)
        assert left == 0, f"{left} of {len(passwords)} ICE passwords left in the redacted log"

"""Inputs and failures that must never end the helper or leave anything running: deeply nested
lines, starts that never answer, end of input during a start, hundreds of failing real starts."""
import json
import os

import pytest

from capture_harness import poll, read_log

FAKEPUB = "quorvix-capture-fakepub"
STOPPED = {"t": "state", "d": {"state": "stopped"}}
STOPPED_BEFORE = {"t": "state", "d": {"state": "error",
                                      "reason": "the capture was stopped before it started"}}
MALFORMED = {"t": "error", "d": {"code": "bad_request", "message": "malformed command frame"}}
DISPLAY = {"displays": [{"id": 1, "width": 640, "height": 360, "scale": 1}]}


def target(**extra):
    return {"url": "ws://127.0.0.1:1", "token": "very-secret-token",
            "share": {"width": 1280, "height": 720, "fps": 30, "maxBitrateKbps": 2500}, **extra}


def nested(depth, open_="[", close="]", inner="1"):
    return open_ * depth + inner + close * depth


def test_deeply_nested_lines_get_one_error_each(helper):
    # The real program with the real library: nothing reaches a recursive copy or writer.
    h = helper(["--lab-synthetic"])
    lines = [
        '{"t":"start","d":' + nested(50000, '{"a":', "}") + "}",
        json.dumps({"t": "start", "d": {"sourceId": "lab:canvas", "publish": target()}})[:-3]
        + ', "iceServers": ' + nested(40000) + "}}}",
        '{"t":"stop","d":{"x":' + nested(600) + "}}",
    ]
    for line in lines:
        h.send(raw=line, invalid=True)
        assert h.next() == MALFORMED
    h.send(raw='{"t":"stop","d":{"x":' + nested(500) + "}}", invalid=True)  # deep, but within the bound
    assert h.next() == STOPPED
    assert h.close_input() == 0


def test_a_start_that_never_answers_is_given_up(helper, tmp_path):
    log = tmp_path / "pub.log"
    h = helper(scene={**DISPLAY, "stream": {"startNeverAnswers": True}}, program=FAKEPUB,
               env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": "display:1", "publish": target()})
    assert h.next(timeout=30) == {"t": "state", "d": {"state": "error",
                                                     "reason": "the capture did not start in time"}}
    assert [e["call"] for e in read_log(log)] == ["start", "stop"], "its publisher is stopped"
    # The slot is free: a new start is taken (not "conflict"), and a "stop" right behind it
    # ends it.
    h.send("start", {"sourceId": "display:1"})
    h.send("stop")
    assert h.next() == STOPPED_BEFORE
    assert h.next() == STOPPED
    assert h.close_input(timeout=20) == 0


# End of input in any phase of a start: the start is not waited for and answers nothing (the
# host app has gone), and a publisher that came up is stopped before the exit. A connect that
# answers later than the exit's short wait never comes up at all.
@pytest.mark.parametrize("scene, connect_ms, calls", [
    (None, None, None),
    ({"startDelayMs": 1500}, None, ["start", "stop"]),
    ({"startNeverAnswers": True}, None, ["start", "stop"]),
    ({}, 1000, ["start", "stop"]),
    ({}, 600000, []),
], ids=["lab", "slow-start", "never-answers", "slow-connect", "hanging-connect"])
def test_end_of_input_during_a_start_leaves_no_publisher(helper, tmp_path, scene, connect_ms,
                                                         calls):
    log = tmp_path / "pub.log"
    env = {"QUORVIX_FAKEPUB_LOG": str(log)}
    if connect_ms:
        env["QUORVIX_FAKEPUB_CONNECT_MS"] = str(connect_ms)
    if scene is None:
        h = helper(["--lab-synthetic"], program=FAKEPUB, env=env)
        source = "lab:canvas"
    else:
        h = helper(scene={**DISPLAY, "stream": scene}, program=FAKEPUB, env=env)
        source = "display:1"
    h.send("start", {"sourceId": source, "publish": target()})
    if scene is not None:  # input ends once the connect or the stream's start is under way
        poll(lambda: read_log(log))
    assert h.close_input(timeout=30) == 0
    logged = [e["call"] for e in read_log(log) if e["call"] in ("start", "stop")]
    if calls is None:  # the lab start may have connected, or even been answered, before
        assert logged in ([], ["start", "stop"])
        return
    assert logged == calls
    assert len(h.raw) == 1, h.raw[1:]  # "ready" only: not "capturing" after the input ended


def test_hundreds_of_failing_real_starts(helper, desktop):
    # No audio server to reach: every "system-mix" start fails on the stream's own thread.
    h = helper(env={**desktop.env, "PULSE_SERVER": "unix:/nonexistent/pulse/native"})
    h.send("listSources")
    display = h.wait_for("sources")["d"]["sources"][0]["id"]
    for i in range(300):
        h.send("start", {"sourceId": display, "audio": "system-mix"})
        event = h.next(timeout=20)
        assert event["t"] == "state" and event["d"]["state"] == "error", (i, event)
    h.send("listSources")
    assert h.wait_for("sources")["d"]["sources"]
    assert h.proc.poll() is None
    assert h.close_input() == 0



# A "stop" in any phase of a start ends that start: the start is answered as not captured, then
# "stopped" comes once its publisher has left (the fake library logs each session's stop), and
# nothing is pushed or kept running afterwards; the slot is free for the next start.
@pytest.mark.parametrize("phase", ["lab", "listing", "connect", "stream-start"])
def test_a_stop_during_a_start_ends_it(helper, tmp_path, phase):
    log = tmp_path / "pub.log"
    env = {"QUORVIX_FAKEPUB_LOG": str(log)}
    scene = {**DISPLAY, "stream": {"video": {"fps": 30}}}
    source = "display:1"
    if phase == "listing":
        scene["listing"] = {"delayMs": 800}
    elif phase == "connect":
        env["QUORVIX_FAKEPUB_CONNECT_MS"] = "800"
    elif phase == "stream-start":
        scene["stream"]["startDelayMs"] = 800
    if phase == "lab":
        h = helper(["--lab-synthetic"], program=FAKEPUB, env=env)
        source = "lab:canvas"
    else:
        h = helper(scene=scene, program=FAKEPUB, env=env)
    h.send("start", {"sourceId": source, "publish": target()})
    if phase == "connect":
        poll(lambda: [e for e in read_log(log) if e["call"] == "connecting"])
    elif phase == "stream-start":
        poll(lambda: [e for e in read_log(log) if e["call"] == "start"])
    h.send("stop")
    assert h.next() == STOPPED_BEFORE
    assert h.next() == STOPPED
    calls = [e["call"] for e in read_log(log) if e["call"] in ("start", "stop")]
    assert calls.count("start") == calls.count("stop"), f"a session outlived \"stopped\": {calls}"
    h.quiet(1.0, allow=())  # no late "capturing", no stats

    h.send("start", {"sourceId": source, "publish": target()})
    assert h.wait_for("state", timeout=20)["d"]["state"] == "capturing"
    h.send("stop")
    assert h.wait_for("state") == STOPPED
    assert h.close_input() == 0


# Rates a display cannot show run at the canvas's cap, with timestamps that keep increasing.
def test_the_lab_canvas_caps_absurd_frame_rates(helper, tmp_path):
    log = tmp_path / "pub.log"
    h = helper(["--lab-synthetic"], program=FAKEPUB, env={"QUORVIX_FAKEPUB_LOG": str(log)})
    share = {"width": 64, "height": 36, "fps": 2**31 - 1, "maxBitrateKbps": 500}
    h.send("start", {"sourceId": "lab:canvas", "publish": target(share=share)})
    assert h.wait_for("state")["d"]["state"] == "capturing"
    rates = [h.wait_for("stats", timeout=5)["d"]["fps"] for _ in range(4)]
    assert max(rates) <= 300, rates  # flat out it made tens of thousands
    stamps = [e["timestampUs"] for e in read_log(log) if e["call"] == "nv12"]
    assert len(stamps) == 3 and stamps == sorted(set(stamps)), stamps
    h.send("stop")
    assert h.wait_for("state") == STOPPED


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# A stopped source lets go of its thread at once; it used to wait for its cancelled frame timer
# to come due (a second at 1 fps), so quick start/stop pairs piled up hundreds of threads.
def test_quick_start_stop_pairs_leave_no_threads_behind(helper):
    h = helper(["--lab-synthetic"], program=FAKEPUB)
    share = {"width": 64, "height": 36, "fps": 1, "maxBitrateKbps": 500}
    h.send("listSources")
    h.wait_for("sources")
    idle = threads(h.proc.pid)
    for _ in range(150):
        h.send("start", {"sourceId": "lab:canvas", "publish": target(share=share)})
        assert h.wait_for("state")["d"]["state"] == "capturing"
        h.send("stop")
        assert h.wait_for("state") == STOPPED
    left = threads(h.proc.pid)
    assert left <= idle + 10, (idle, left)
    assert h.close_input() == 0

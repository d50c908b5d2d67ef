"""The check every suite runs on the protocol lines: wrong lines are caught, and caught tests fail."""
import json
import pathlib
import sys

import pytest

import protocol_check
from capture_proc import CaptureProcess

CAPS = {"audio": True, "applicationAudio": True, "excludesOwnOutput": True, "hdr": False}

GOOD = [
    ("capture", "events", {"t": "sources", "d": {"sources": [
        {"id": "display:1", "kind": "display", "title": "Display 1 (640×480)", "capabilities": CAPS},
        {"id": "window:7", "kind": "window", "title": "", "appName": "", "capabilities": CAPS, "chosenBy": "desktop"},
        {"id": "app:42", "kind": "application", "title": "xterm", "appName": "xterm", "capabilities": CAPS}]}}),
    ("capture", "events", {"t": "ready", "d": {"protocolVersion": 1, "capabilities": {
        "audio": True, "applicationAudio": True, "excludesOwnOutput": True, "hdr": False}}}),
    ("capture", "events", {"t": "state", "d": {"state": "error", "reason": "publish connection lost"}}),
    ("capture", "events", {"t": "stats", "d": {"fps": 29.5, "bitrateKbps": 0, "droppedFrames": 0}}),
    ("capture", "commands", {"t": "stop"}),
    ("capture", "commands", {"t": "start", "d": {"sourceId": "lab:canvas", "publish": {
        "url": "ws://127.0.0.1:7880", "token": "t", "iceServers": [{"urls": ["stun:127.0.0.1:3478"]}],
        "share": {"width": 1280, "height": 720, "fps": 30, "maxBitrateKbps": 2500, "layers": 1}}}}),
    ("shortcuts", "events", {"t": "down", "d": {"accelerator": "Ctrl+A", "at": 1767225600000.25}}),
    ("shortcuts", "commands", {"t": "register", "d": {"accelerator": "CommandOrControl+Shift+M"}}),
]

WRONG = [
    # An event no schema describes, and one of the other helper.
    ("capture", "events", {"t": "hello", "d": {}}, "t"),
    ("capture", "events", {"t": "registered", "d": {"accelerator": "A"}}, "t"),
    # A member no schema describes, a missing one, a wrong type, a value outside its set.
    ("capture", "events", {"t": "stats", "d": {"fps": 1, "bitrateKbps": 2, "droppedFrames": 0, "cpu": 3}}, "d"),
    ("capture", "events", {"t": "stats", "d": {"fps": 1, "bitrateKbps": 2}}, "d"),
    ("capture", "events", {"t": "stats", "d": {"fps": "1", "bitrateKbps": 2, "droppedFrames": 0}}, "d/fps"),
    ("capture", "events", {"t": "state", "d": {"state": "error"}}, "d"),
    ("capture", "events", {"t": "error", "d": {"code": "oops", "message": "m"}}, "d/code"),
    ("capture", "events", {"t": "thumbnails", "d": {"items": [{"sourceId": "display:1",
                                                                "thumbnail": "data:image/png;base64,AAAA"}]}},
     "d/items/0/thumbnail"),
    # Source entries whose members do not fit their kind.
    ("capture", "events", {"t": "sources", "d": {"sources": [{"id": "display:1", "kind": "display", "title": "D",
                                                              "appName": "", "capabilities": CAPS}]}}, "d/sources/0"),
    ("capture", "events", {"t": "sources", "d": {"sources": [{"id": "window:7", "kind": "application", "title": "A",
                                                              "appName": "A", "capabilities": CAPS}]}},
     "d/sources/0/id"),
    ("capture", "events", {"t": "sources", "d": {"sources": [{"id": "window:7", "kind": "window", "title": "W",
                                                              "capabilities": CAPS}]}}, "d/sources/0"),
    # The frame itself: no "d", another member beside "t" and "d".
    ("capture", "events", {"t": "dialog"}, "(line)"),
    ("shortcuts", "events", {"t": "up", "d": {"accelerator": "A", "at": 1}, "id": 2}, "(line)"),
    # Commands: without their arguments, with a member too many, out of range.
    ("capture", "commands", {"t": "getThumbnails"}, "(line)"),
    ("capture", "commands", {"t": "start", "d": {"sourceId": "x", "publish": {
        "url": "u", "token": "t", "share": {"width": 64, "height": 64, "fps": 5, "maxBitrateKbps": 9, "layers": 3}}}},
     "d/publish/share/layers"),
    ("capture", "commands", {"t": "setEncryptionKey", "d": {"sharedKey": "secret-key", "keyIndex": 16}}, "d/keyIndex"),
    ("shortcuts", "commands", {"t": "unregister"}, "(line)"),
]


@pytest.mark.parametrize("helper,direction,line", GOOD)
def test_lines_of_the_protocol_validate(helper, direction, line):
    assert protocol_check.problem(helper, direction, line) is None


@pytest.mark.parametrize("helper,direction,line,where", WRONG)
def test_a_wrong_line_is_refused_where_it_is_wrong(helper, direction, line, where):
    why = protocol_check.problem(helper, direction, line)
    assert why is not None and why.startswith(f"{where}: "), why


def test_what_a_process_writes_is_checked_and_secrets_stay_out_of_the_report():
    lines = [{"t": "sources", "d": {"sources": []}}, {"t": "sources", "d": {"list": []}}, {"t": "ready"}]
    script = "".join(f"printf '%s\\n' '{json.dumps(l)}';" for l in lines) + "printf 'no json\\n'; cat >/dev/null"
    proc = CaptureProcess(pathlib.Path("/bin/sh"), "-c", script)
    try:
        proc.send("start", {"sourceId": "lab:canvas", "publish": {"url": "u", "token": "tok-s3cr3t", "share": {}}})
        proc.send("start", {"sourceId": "lab:canvas", "publish": {"url": "u", "token": "tok-\u0000-s3cr3t", "share": {
            "width": 64, "height": 64, "fps": 5, "maxBitrateKbps": 9}}})
        proc.send("stop", invalid=True)   # well formed, so saying otherwise is a fault too
        assert proc.wait_event(lambda e: e["t"] == "<not json>", 10) is not None
    finally:
        proc.close()
    seen = protocol_check.take()   # consumed here, so this test itself passes
    sent = [s for s in seen if s.startswith("a test sent capture ")]   # in the order sent
    wrote = sorted(s.split(" wrote ", 1)[1][:12] for s in seen if s.startswith("capture wrote "))
    assert len(sent) == 3 and len(wrote) == 3, seen
    assert "s3cr3t" not in "\n".join(seen) and "[redacted]" in sent[0]
    assert sent[0].endswith("d/publish/share: 'width' is a required property")
    assert sent[1].endswith("d/publish/token: (a secret, not shown) fails the schema's 'pattern' rule")
    assert sent[2].endswith("as a wrong command, but the schema takes it")
    assert wrote == sorted(['{"t": "sourc', '{"t": "ready', "a line that "])


def test_a_test_that_saw_a_wrong_line_fails(pytester, monkeypatch):
    pytester.makepyfile(test_inner="""
        import protocol_check

        def test_writes_nothing_wrong():
            protocol_check.event("shortcuts", '{"t":"ready","d":{"available":true,"permission":"denied"}}')

        def test_writes_a_wrong_line():
            protocol_check.event("shortcuts", b'{"t":"ready","d":{"available":true}}\\n')
    """)
    monkeypatch.setenv("PYTHONPATH", str(pathlib.Path(__file__).resolve().parent))
    result = pytester.run(sys.executable, "-m", "pytest", "-q", "-p", "protocol_check", "-p", "no:cacheprovider",
                          "test_inner.py", timeout=120)
    out = result.stdout.str()
    result.assert_outcomes(passed=2, errors=1)   # failed at its end, where the check runs
    assert "ERROR at teardown of test_writes_a_wrong_line" in out, out
    assert "protocol lines outside host/schema/" in out and "'permission' is a required property" in out, out

"""The line protocol, start-up switches and end of input, on the built program."""
import json

import pytest

from capture_harness import Helper

PERMISSION_HELP = ("Screen Recording is off for Quorvix. Open System Settings \u203a Privacy & "
                   "Security \u203a Screen & System Audio Recording, enable Quorvix and restart the app.")
MALFORMED = {"t": "error", "d": {"code": "bad_request", "message": "malformed command frame"}}


def test_ready_comes_first_with_version_and_capabilities(helper):
    h = helper(["--lab-synthetic"])
    assert h.ready == {"t": "ready", "d": {"protocolVersion": 1, "capabilities": {
        "audio": True, "applicationAudio": True, "excludesOwnOutput": True, "hdr": False}}}


@pytest.mark.parametrize("line", [
    b"", b"[]", b'["t"]', b'"listSources"', b"42", b"null", b"not json", b"{\"t\":",
    b'{"t": "stop"} trailing', b'{"t": "st\xffop"}', b"\xc3\x28", b"[" * 200000,
    b'{"a":' * 100000, b'{"t": "x", "d": "' + b"y" * 3_000_000 + b'"',
], ids=["empty", "array", "array-t", "string", "number", "null", "text", "cut", "trailing",
        "bad-utf8-in-string", "bad-utf8", "deep-array", "deep-object", "megabytes-unclosed"])
def test_every_malformed_line_gets_one_error_in_its_place(helper, line):
    h = helper(["--lab-synthetic"])
    h.send("listSources")
    h.send(raw=line)
    h.send("getThumbnails", {"sourceIds": []})
    assert h.next()["t"] == "sources"
    assert h.next() == MALFORMED
    assert h.next() == {"t": "thumbnails", "d": {"items": []}}
    h.quiet(0.2)


def test_unknown_and_odd_envelopes(helper):
    h = helper(["--lab-synthetic"])
    cases = [
        ({"d": {}}, "unknown command: "),
        ({"t": "Stop"}, "unknown command: Stop"),
        ({"t": 5}, "unknown command: "),
        ({"t": "\u00e9\u0301" * 300}, None),
    ]
    for envelope, message in cases:
        h.send(raw=json.dumps(envelope), invalid=True)
        event = h.next()
        assert event["t"] == "error" and event["d"]["code"] == "bad_request"
        if message is not None:
            assert event["d"]["message"] == message
        else:  # cut to 200 characters, each of them two code points
            assert event["d"]["message"] == ("unknown command: " + "\u00e9\u0301" * 300)[:17 + 183 * 2]
    # Extra members are ignored and a mistyped "d" reads as empty.
    h.send(raw=json.dumps({"t": "listSources", "x": 1, "d": []}), invalid=True)
    assert h.next()["t"] == "sources"
    h.send(raw=json.dumps({"t": "start", "d": "lab:canvas"}), invalid=True)
    assert h.next()["d"] == {"code": "not_found", "message": "unknown capture source: "}


def test_end_of_input_without_capture_exits_quietly(helper):
    h = helper(["--lab-synthetic"])
    assert h.close_input() == 0
    assert h.lines.get(timeout=5) is None


def test_lab_switch_rules(helper, tmp_path):
    def first_line(args):
        h = helper(args, scene={}, ready=False)
        return h.next(), h

    # "--lab-echo" with a value wins, whatever follows; "on" alone means exclusion.
    for args, exclusion in [(["--lab-echo", "on"], True), (["--lab-echo", "off"], False),
                            (["--lab-echo", "yes", "--lab-tone", "1"], False),
                            (["--lab-tone", "1", "--lab-echo", "on"], True)]:
        event, h = first_line(args)
        assert event["t"] == "lab", args
        assert event["d"]["exclusion"] is exclusion
        assert event["d"]["toneHz"] == 18500.0
        h.proc.wait(timeout=30)

    # A switch that is the last argument is ignored: the helper starts normally.
    for args in (["--lab-tone"], ["--lab-echo"], ["--lab-synthetic", "--lab-echo"]):
        event, h = first_line(args)
        assert event["t"] == "ready", args

    # The tone mode writes nothing and ends on its own.
    h = Helper(["--lab-tone", "0.05"], {}, tmp_path)
    try:
        assert h.proc.wait(timeout=30) == 0
        assert h.lines.get(timeout=5) is None
    finally:
        h.stop()


def test_denied_permission_without_and_with_synthetic_source(helper):
    h = helper(["--lab-deny-tcc"], scene={"displays": [{"id": 1, "width": 800, "height": 600}]})
    forbidden = {"t": "error", "d": {"code": "forbidden", "message": PERMISSION_HELP}}
    h.send("listSources")
    assert h.next() == forbidden
    h.send("getThumbnails", {"sourceIds": ["display:1"]})
    assert h.next() == forbidden
    h.send("start", {"sourceId": "display:1"})
    assert h.next() == forbidden
    # Checks that come first still answer as themselves.
    h.send("getThumbnails", {"sourceIds": [1]}, invalid=True)
    assert h.next()["d"]["code"] == "bad_request"
    h.send("start", {"sourceId": "display:1", "publish": None}, invalid=True)
    assert h.next()["d"]["message"] == "malformed publish target"

    lab = helper(["--lab-deny-tcc", "--lab-synthetic"])
    lab.send("listSources")
    assert lab.next()["d"]["sources"][0]["id"] == "lab:canvas"
    lab.send("start", {"sourceId": "lab:canvas"})
    assert lab.next() == {"t": "state", "d": {"state": "capturing"}}


def test_denied_permission_through_the_platform(helper):
    for permission, ok in [("denied", False), ("prompt-denies", False), ("prompt-grants", True)]:
        h = helper(scene={"permission": permission, "displays": [{"id": 3, "width": 8, "height": 8}]})
        h.send("listSources")
        event = h.next()
        assert (event["t"] == "sources") is ok, permission
        if not ok:
            assert event["d"]["code"] == "forbidden"


def test_closed_output_stops_the_capture_and_exits(helper, tmp_path):
    log = tmp_path / "pub.log"
    h = helper(["--lab-synthetic"], env={"QUORVIX_FAKEPUB_LOG": str(log)},
               program="quorvix-capture-fakepub")
    h.send("start", {"sourceId": "lab:canvas", "publish": {
        "url": "ws://127.0.0.1:9", "token": "tok", "share": {
            "width": 640, "height": 360, "fps": 15, "maxBitrateKbps": 800}}})
    assert h.next()["d"] == {"state": "capturing"}
    h.proc.stdout.close()  # the host app stops reading: the next stats line fails
    assert h.proc.wait(timeout=10) == 0
    from capture_harness import read_log
    assert [e["call"] for e in read_log(log)].count("stop") == 1

"""Commands, the capture session, the publish target and statistics, with the synthetic source
and a recording stand-in of the publisher library."""
import pytest

from capture_harness import calls, poll, read_log

STOPPED = {"t": "state", "d": {"state": "stopped"}}
CAPTURING = {"t": "state", "d": {"state": "capturing"}}


def target(fps=60, width=1280, height=720, kbps=2500, **extra):
    return {"url": "ws://127.0.0.1:7880", "token": "very-secret-token",
            "share": {"width": width, "height": height, "fps": fps, "maxBitrateKbps": kbps}, **extra}


def with_layers(value):
    t = target()
    t["share"]["layers"] = value
    return t


@pytest.fixture
def lab(helper):
    return lambda **kw: helper(["--lab-synthetic"], **kw)


def test_lab_listing_and_thumbnails(lab):
    h = lab()
    h.send("listSources")
    assert h.next()["d"]["sources"] == [{
        "id": "lab:canvas", "kind": "display", "title": "Lab canvas (640\u00d7360)",
        "capabilities": {"audio": True, "applicationAudio": True, "excludesOwnOutput": True,
                         "hdr": False}}]
    h.send("getThumbnails", {"sourceIds": ["a", "b", "a"]})
    assert h.next()["d"]["items"] == [{"sourceId": "a"}, {"sourceId": "b"}, {"sourceId": "a"}]
    h.send("getThumbnails", {"sourceIds": ["x"] * 100})
    assert len(h.next()["d"]["items"]) == 100
    bad = {"t": "error", "d": {"code": "bad_request",
                               "message": "getThumbnails needs sourceIds (at most 100)"}}
    for d in ({"sourceIds": ["x"] * 101}, {"sourceIds": 3}, {"sourceIds": ["a", 1]}, {},
              {"sourceIds": "a"}, {"sourceIds": None}):
        h.send("getThumbnails", d, invalid=True)
        assert h.next() == bad, d


def test_start_rejections_change_nothing(lab):
    h = lab()
    h.send("start", {"sourceId": "display:1"})
    assert h.next()["d"] == {"code": "not_found", "message": "unknown capture source: display:1"}
    malformed = {"code": "bad_request", "message": "malformed publish target"}
    for publish in (None, "x", 5, [], {}, {"url": "u", "token": "t"},
                    target(fps=30.5), target(fps="30"), target(fps=-1), target(kbps=-5),
                    target(fps=2**31), target(kbps=2**32),
                    *(with_layers(v) for v in (0, 3, -1, 1.5, "1", None))):
        h.send("start", {"sourceId": "lab:canvas", "publish": publish}, invalid=True)
        assert h.next() == {"t": "error", "d": malformed}, publish
    h.send("stop")
    assert h.next() == STOPPED
    h.quiet(0.3, allow=())


def test_capture_without_publishing(lab):
    h = lab()
    h.send("start", {"sourceId": "lab:canvas"})
    assert h.next() == CAPTURING
    stats = [h.wait_for("stats") for _ in range(3)]
    for s in stats:
        assert set(s["d"]) == {"fps", "bitrateKbps", "droppedFrames"}
        assert s["d"]["droppedFrames"] == 0
        # Each frame counts 345600 bytes at 640x360: the rate follows the frame count.
        assert s["d"]["bitrateKbps"] == pytest.approx(s["d"]["fps"] / 2 * 345600 * 2 / 125)
    assert sum(s["d"]["fps"] for s in stats) > 0
    h.send("start", {"sourceId": "whatever", "publish": "x"}, invalid=True)
    assert h.wait_for("error")["d"] == {"code": "conflict", "message": "capture already running"}
    h.send("stop")
    assert h.wait_for("state") == STOPPED
    h.quiet(0.8, allow=())
    h.send("stop")
    assert h.next() == STOPPED


def test_publishing_reports_size_layers_and_passes_the_target(published):
    h, log = published(QUORVIX_FAKEPUB_LAYERS=2)
    ice = [{"urls": ["turn:127.0.0.1:3478"], "username": "u", "credential": "c"}]
    h.send("start", {"sourceId": "lab:canvas", "audio": "system-mix",
                     "publish": target(fps=30, width=320, height=320, kbps=900, iceServers=ice)})
    assert h.next() == CAPTURING
    first = h.wait_for("stats")["d"]
    assert (first["width"], first["height"]) == (320, 180)
    assert [l["rid"] for l in first["videoLayers"]] == ["h", "q"]
    assert all(l["bitrateKbps"] == 0 for l in first["videoLayers"])
    assert set(first["videoLayers"][0]) == {"rid", "bytesSent", "width", "height", "fps", "active",
                                            "bitrateKbps"}
    second = h.wait_for("stats")["d"]
    assert second["videoLayers"][0]["bitrateKbps"] > 0
    assert second["bitrateKbps"] > 0
    [start] = calls(log, "start")
    assert start == {"call": "start", "url": "ws://127.0.0.1:7880", "tokenLength": 17,
                     "ice": '[{"credential":"c","urls":["turn:127.0.0.1:3478"],"username":"u"}]',
                     "width": 320, "height": 180, "fps": 30, "maxBitrateKbps": 900,
                     "audio": True, "errLen": 512, "ok": True}
    assert calls(log, "audio")[0]["frames"] == 480
    h.send("stop")
    assert h.wait_for("state") == STOPPED
    assert len(calls(log, "stop")) == 1
    out = b"".join(h.raw)
    assert b"very-secret-token" not in out


def test_synthetic_pattern_and_timestamps_reach_the_publisher(published):
    h, log = published()
    h.send("start", {"sourceId": "lab:canvas", "publish": target(fps=60, width=640, height=360)})
    assert h.next() == CAPTURING
    frames = poll(lambda: len(calls(log, "nv12")) >= 3 and calls(log, "nv12"))
    assert [f["timestampUs"] for f in frames[:3]] == [16666, 33333, 50000]
    f1 = frames[0]
    assert (f1["width"], f1["height"], f1["yStride"], f1["uvStride"]) == (640, 360, 640, 640)
    assert f1["luma"] == [40] * 36 + [200] * 40 + [40] * 4
    assert f1["chroma"] == [65, 128, 65, 128]
    assert frames[1]["luma"][:32] == [40] * 32 and frames[1]["luma"][32] == 200
    assert frames[1]["chroma"][0] == 66
    assert not calls(log, "audio"), "no tone without audio"


def test_failed_publisher_start_is_one_error_without_the_token(published):
    h, log = published(QUORVIX_FAKEPUB_FAIL="rejected TOKEN: by server")
    h.send("start", {"sourceId": "lab:canvas", "publish": target()})
    event = h.next()
    assert event == {"t": "error", "d": {"code": "internal",
                                         "message": "publish failed: rejected [redacted] by server"}}
    h.quiet(0.8, allow=())
    stderr_free = h.close_input()
    assert stderr_free == 0
    assert b"very-secret-token" not in h.proc.stderr.read()


def test_lost_connection_ends_the_capture(published):
    h, log = published(QUORVIX_FAKEPUB_DROP_AFTER_MS=700)
    h.send("start", {"sourceId": "lab:canvas", "publish": target()})
    assert h.next() == CAPTURING
    lost = h.wait_for("state", timeout=10)
    assert lost["d"] == {"state": "error", "reason": "publish connection lost"}
    h.quiet(1.2, allow=())  # no stats after it
    poll(lambda: calls(log, "stop"))
    h.send("stop")
    assert h.next() == STOPPED
    # The slot is free again: a new capture counts from its own start.
    h.send("start", {"sourceId": "lab:canvas"})
    assert h.next() == CAPTURING
    assert set(h.wait_for("stats")["d"]) == {"fps", "bitrateKbps", "droppedFrames"}


def test_end_of_input_stops_capture_and_publisher(published):
    h, log = published()
    h.send("start", {"sourceId": "lab:canvas", "audio": "anything", "publish": target()}, invalid=True)
    assert h.next() == CAPTURING
    poll(lambda: calls(log, "nv12") and calls(log, "audio"))  # both have begun (slow builds too)
    assert h.close_input() == 0
    rest = [h.lines.get(timeout=5)]
    while rest[-1] is not None:
        rest.append(h.lines.get(timeout=5))
    assert all(e["t"] == "stats" for e in rest[:-1]), rest
    assert len(calls(log, "stop")) == 1
    assert calls(log, "audio"), "any audio mode but none turns the tone on"

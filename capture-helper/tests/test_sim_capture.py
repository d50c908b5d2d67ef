"""Screen capture paths on the scriptable platform: catalogue, thumbnails, ids, configuration,
listing failures, streams that fail or stop, frame counters and audio conversion."""
import base64
import struct
import time

import pytest

from capture_harness import poll, read_log

FAKEPUB = "quorvix-capture-fakepub"
STOPPED = {"t": "state", "d": {"state": "stopped"}}
CAPTURING = {"t": "state", "d": {"state": "capturing"}}

DESKTOP = {
    "displays": [{"id": 1, "width": 1512, "height": 982, "scale": 2},
                 {"id": 4, "width": 200, "height": 100, "scale": 1}],
    "applications": [{"pid": 812, "name": "Editor"}, {"pid": 900, "name": "Browser"},
                     {"pid": 901, "name": "Untitled"}, {"pid": "parent", "name": "Host"}],
    "windows": [
        {"id": 10, "frame": [0, 0, 800, 600], "title": "notes", "pid": 812,
         "snapshot": {"width": 800, "height": 600}},
        {"id": 11, "frame": [0, 0, 1200, 800], "title": "report", "pid": 812,
         "snapshot": {"width": 1200, "height": 800}},
        {"id": 20, "frame": [0, 0, 64, 64], "title": "tiny but listed", "pid": 900},
        {"id": 21, "frame": [0, 0, 63.5, 400], "title": "too narrow", "pid": 900},
        {"id": 22, "frame": [0, 0, 300, 300], "title": "closed meanwhile", "pid": 900,
         "snapshot": False},
        {"id": 30, "frame": [0, 0, 500, 500], "title": "", "pid": 901},
        {"id": 40, "frame": [0, 0, 500, 500], "title": "menu", "layer": 24, "pid": 900},
        {"id": 50, "frame": [0, 0, 900, 700], "title": "host window", "pid": "parent"},
    ]}


def with_stream(**stream):
    return {**DESKTOP, "stream": stream}


def jpeg_size(data_url):
    prefix = "data:image/jpeg;base64,"
    assert data_url.startswith(prefix)
    data = base64.b64decode(data_url[len(prefix):], validate=True)
    assert data[:2] == b"\xff\xd8"
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise AssertionError("no frame header")


def test_catalogue_filters_and_order(helper):
    h = helper(scene=DESKTOP)
    h.send("listSources")
    entries = h.next()["d"]["sources"]
    assert [e["id"] for e in entries] == ["display:1", "display:4", "window:10", "window:11",
                                          "window:20", "window:22", "app:812", "app:900"]
    assert [e["title"] for e in entries[:2]] == ["Display 1 (1512\u00d7982)",
                                                "Display 2 (200\u00d7100)"]
    assert entries[2] == {"id": "window:10", "kind": "window", "title": "notes", "appName": "Editor",
                          "capabilities": {"audio": True, "applicationAudio": True,
                                           "excludesOwnOutput": True, "hdr": False}}
    assert entries[6] == {"id": "app:812", "kind": "application", "title": "Editor",
                          "appName": "Editor", "capabilities": entries[2]["capabilities"]}
    assert entries[0]["capabilities"]["applicationAudio"] is False
    assert "appName" not in entries[0]


def test_thumbnails(helper):
    h = helper(scene=DESKTOP)
    h.send("getThumbnails", {"sourceIds": [
        "window:30", "display:9", "display:1", "app:812", "window:22", "display:4", "window:20",
        "window:10", "display:1"]})
    items = h.next(timeout=20)["d"]["items"]
    assert [i["sourceId"] for i in items] == ["display:1", "app:812", "window:22", "display:4",
                                              "window:20"]
    sizes = {i["sourceId"]: jpeg_size(i["thumbnail"]) for i in items if "thumbnail" in i}
    assert sizes == {"display:1": (320, 207),  # 3024 x 1964 pixels
                     "app:812": (320, 213),    # the larger window, 1200 x 800
                     "display:4": (200, 100),  # small enough already
                     "window:20": (128, 128)}
    assert items[2] == {"sourceId": "window:22"}  # no image: the id alone
    h.send("getThumbnails", {"sourceIds": []})
    assert h.next()["d"] == {"items": []}


@pytest.mark.parametrize("source_id,found", [
    ("display:1", True), (":display:1", True), ("display:+4", True), ("window:20", True),
    ("app:812", True), ("display:", False), ("display", False), ("", False),
    ("display:abc", False), ("display:-1", False), ("display::1", False), ("window:21", False),
    ("window:30", False), ("window:40", False), ("window:50", False), ("app:901", False),
    ("app:2147483648", False), ("app:4294967295", False), ("lab:canvas", False),
])
def test_source_ids(helper, source_id, found):
    h = helper(scene=with_stream(video={"count": 0}))
    h.send("start", {"sourceId": source_id})
    if found:
        assert h.next() == CAPTURING
        h.send("stop")
        assert h.wait_for("state") == STOPPED
    else:
        assert h.next()["d"] == {"code": "not_found",
                                 "message": "unknown capture source: " + source_id}


def test_audio_modes(helper):
    h = helper(scene=with_stream(video={"count": 0}))
    h.send("start", {"sourceId": "display:1", "audio": "microphone"}, invalid=True)
    assert h.next()["d"] == {"code": "bad_request", "message":
                             "microphone audio is published by the app, not the helper: microphone"}
    for mode in ("application", "system-mix", "none"):
        h.send("start", {"sourceId": "display:1", "audio": mode})
        assert h.next() == CAPTURING, mode
        h.send("stop")
        assert h.wait_for("state") == STOPPED


@pytest.mark.parametrize("source_id,publish,size", [
    ("display:1", {"width": 1920, "height": 1080}, (1662, 1080)),
    ("display:4", {"width": 1920, "height": 1080}, (200, 100)),
    ("window:11", {"width": 1280, "height": 720}, (1080, 720)),
    ("app:812", {"width": 1280, "height": 720}, (1108, 720)),
])
def test_configured_size_reaches_the_publisher(helper, tmp_path, source_id, publish, size):
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(video={"count": 2}), program=FAKEPUB,
               env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": source_id, "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {**publish, "fps": 0, "maxBitrateKbps": 100}}})
    assert h.next() == CAPTURING
    frames = poll(lambda: [e for e in read_log(log) if e["call"] == "nv12"])
    start = read_log(log)[0]
    assert (start["width"], start["height"], start["fps"]) == (*size, 0)
    assert (frames[0]["width"], frames[0]["height"]) == size


@pytest.mark.parametrize("box,size", [((0, 0), (2, 2)), ((1, 1), (2, 2)), ((1920, 2), (2, 2)),
                                      ((24, 1080), (24, 14))])
def test_a_box_too_small_to_publish_is_refused_before_the_publisher(helper, tmp_path, box, size):
    # Below 16 pixels on a side the engine sends nothing (and aborts below 4).
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(video={"count": 2}), program=FAKEPUB,
               env={"QUORVIX_FAKEPUB_LOG": str(log)})
    # A box side below 16 is wrong in shape already; 24x1080 only fits this source too small.
    h.send("start", {"sourceId": "display:1", "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {"width": box[0], "height": box[1], "fps": 30, "maxBitrateKbps": 100}}},
           invalid=min(box) < 16)
    assert h.next()["d"] == {"code": "bad_request", "message":
                             f"the share box fits this source to {size[0]}x{size[1]} pixels, "
                             "too small to publish: each side must be at least 16"}
    assert not read_log(log)
    h.send("start", {"sourceId": "display:1", "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {"width": 1280, "height": 720, "fps": 30, "maxBitrateKbps": 100}}})
    assert h.next() == CAPTURING
    assert h.close_input() == 0


def test_unpublished_capture_counts_full_size_default_format_frames(helper):
    # Display 4 is 200 x 100 pixels; without a target frames come in the default 4-byte format.
    h = helper(scene=with_stream(video={"count": 6, "fps": 60}))
    h.send("start", {"sourceId": "display:4"})
    assert h.next() == CAPTURING
    total_frames = total_bytes = 0
    deadline = time.monotonic() + 10
    while total_frames < 6 and time.monotonic() < deadline:
        s = h.wait_for("stats")["d"]
        total_frames += s["fps"] / 2
        total_bytes += s["bitrateKbps"] * 125 / 2
    assert total_frames == 6
    assert total_bytes == pytest.approx(6 * 200 * 100 * 4)


def test_idle_and_invalid_frames_in_the_counters(helper):
    sequence = ["complete", "idle", "invalid", "noAttachment", "nonInteger", "blank", "noImage",
                "complete"]
    h = helper(scene=with_stream(video={"sequence": sequence, "count": 16, "fps": 120}))
    h.send("start", {"sourceId": "display:4"})
    assert h.next() == CAPTURING
    frames, dropped = 0, 0
    deadline = time.monotonic() + 10
    while (frames, dropped) != (4, 6) and time.monotonic() < deadline:
        s = h.wait_for("stats")["d"]
        frames += s["fps"] / 2
        dropped = s["droppedFrames"]  # a running total
    assert (frames, dropped) == (4, 6)


def test_listing_failures(helper):
    cases = [({"error": "The user declined TCCs"}, "The user declined TCCs"),
             ({"empty": True}, "no shareable content")]
    for listing, message in cases:
        h = helper(scene={**DESKTOP, "listing": listing})
        for command, d in (("listSources", None), ("getThumbnails", {"sourceIds": ["display:1"]}),
                           ("start", {"sourceId": "display:1"})):
            h.send(command, d)
            assert h.next() == {"t": "error", "d": {"code": "internal", "message": message}}


def test_listing_times_out_after_five_seconds(helper):
    h = helper(scene={**DESKTOP, "listing": {"delayMs": 6000}})
    h.send("start", {"sourceId": "display:1"})
    event = h.next(timeout=15)
    assert event == {"t": "error", "d": {"code": "internal", "message":
                     "listing shareable content timed out (Screen Recording permission pending?)"}}
    h.quiet(1.5, allow=())  # the late content is dropped
    h.send("getThumbnails", {}, invalid=True)
    assert h.next()["d"]["code"] == "bad_request"


def test_stream_that_fails_to_start(helper, tmp_path):
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(startError="Failed to start stream due to audio/video capture failure"),
               program=FAKEPUB, env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": "display:1", "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {"width": 1280, "height": 720, "fps": 30, "maxBitrateKbps": 100}}})
    assert h.next() == {"t": "state", "d": {"state": "error", "reason":
                        "Failed to start stream due to audio/video capture failure"}}
    assert [e["call"] for e in read_log(log)] == ["start", "stop"]
    h.send("start", {"sourceId": "display:1"})
    assert h.next()["t"] == "state"  # accepted again, and fails the same way


def test_stream_that_stops_by_itself(helper):
    reason = "The display was disconnected. " * 10
    h = helper(scene=with_stream(stopAfterMs=700, stopError=reason))
    h.send("start", {"sourceId": "display:1"})
    assert h.next() == CAPTURING
    event = h.wait_for("state", timeout=10)
    assert event == {"t": "state", "d": {"state": "error", "reason": reason[:200]}}
    h.quiet(1.0, allow=())
    h.send("start", {"sourceId": "display:4"})
    assert h.next() == CAPTURING


def test_stop_during_start_and_overlapping_starts(helper):
    h = helper(scene=with_stream(startDelayMs=800))
    h.send("start", {"sourceId": "display:1"})
    h.send("start", {"sourceId": "display:4"})
    h.send("stop")
    assert h.next() == {"t": "error", "d": {"code": "conflict", "message": "capture already running"}}
    # The stop ends the start in progress: it is answered as not captured, and nothing runs on.
    assert h.next() == {"t": "state", "d": {"state": "error",
                                            "reason": "the capture was stopped before it started"}}
    assert h.next() == STOPPED
    h.quiet(1.5, allow=())
    h.send("start", {"sourceId": "display:4"})
    assert h.next(timeout=10) == CAPTURING
    h.send("stop")
    assert h.wait_for("state") == STOPPED


F32 = "float32-interleaved"


@pytest.mark.parametrize("audio,pcm", [
    ({"format": F32, "channels": 1, "buffers": [[0.5, -0.5]]}, [16383, 16383, -16383, -16383]),
    ({"format": F32, "channels": 2, "buffers": [[1.5, -1.5, 0.99999, -1.0]]},
     [32767, -32767, 32766, -32767]),
    ({"format": F32, "channels": 3, "buffers": [[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]]},
     [3276, 6553, 13106, 16383]),
    ({"format": "float32-planar", "channels": 2, "buffers": [[0.5, 0.25], [-0.5, -0.25]]},
     [16383, -16383, 8191, -8191]),
    ({"format": "float32-planar", "channels": 2, "buffers": [[0.5, -0.25]]},
     [16383, 16383, -8191, -8191]),
    ({"format": "int16", "channels": 2, "buffers": [[1000, -1000]]}, None),
    ({"format": "noFormat", "channels": 2, "buffers": [[0.5, 0.5]]}, None),
    ({"format": "noBufferList", "channels": 2, "buffers": [[0.5, 0.5]]}, None),
], ids=["mono", "clip", "three-channels", "planar", "planar-one-buffer", "int16", "no-format",
        "no-buffer-list"])
def test_audio_conversion(helper, tmp_path, audio, pcm):
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(video={"count": 0}, audio={**audio, "count": 3}),
               program=FAKEPUB, env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": "window:11", "audio": "application", "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {"width": 640, "height": 360, "fps": 30, "maxBitrateKbps": 100}}})
    assert h.next() == CAPTURING
    if pcm is None:
        h.wait_for("stats")
        h.wait_for("stats")
        assert not [e for e in read_log(log) if e["call"] == "audio"]
    else:
        pushes = poll(lambda: [e for e in read_log(log) if e["call"] == "audio"])
        assert pushes[0]["pcm"] == pcm
        assert pushes[0]["frames"] == len(pcm) // 2


@pytest.mark.parametrize("audio,hold", [("none", None), ("application", 40)])
def test_a_share_with_sound_holds_its_pictures_by_the_sounds_way(helper, tmp_path, audio, hold):
    # The engine stamps sound when it sends it: pictures go in as late, or viewers hear it late.
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(video={"count": 3}, audio={"format": F32, "channels": 2, "buffers": [[0.5, 0.5]],
                                                          "count": 3}),
               program=FAKEPUB, env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": "window:11", "audio": audio, "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {"width": 640, "height": 360, "fps": 30, "maxBitrateKbps": 100}}})
    assert h.next() == CAPTURING
    calls = poll(lambda: (c := [e["call"] for e in read_log(log)]) and "nv12" in c and c)
    delays = [e["ms"] for e in read_log(log) if e["call"] == "videoDelay"]
    assert delays == ([hold] if hold else [])
    if hold:
        assert calls.index("videoDelay") < calls.index("nv12")


def test_end_of_input_during_capture(helper, tmp_path):
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(), program=FAKEPUB, env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": "display:4", "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {"width": 640, "height": 360, "fps": 30, "maxBitrateKbps": 100}}})
    assert h.next() == CAPTURING
    assert h.close_input() == 0
    assert [e["call"] for e in read_log(log)][-1] == "stop"
    events = []
    while (e := h.lines.get(timeout=5)) is not None:
        events.append(e)
    assert all(e["t"] == "stats" for e in events)


def still_share(helper, tmp_path, sequence, count, fps=30):
    """A helper over the recording publisher, its stream playing `sequence` (repeated) `count`
    times at `fps`, refreshing still pictures 10 times a second for 1 s; returns (helper, log)."""
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(video={"sequence": sequence, "count": count, "fps": fps}), program=FAKEPUB,
               env={"QUORVIX_FAKEPUB_LOG": str(log), "QUORVIX_FAKEPUB_EVERY_FRAME": "1",
                    "QUORVIX_STILL_REFRESH": "10/1"})
    h.send("start", {"sourceId": "display:4", "publish": {
        "url": "ws://127.0.0.1:1", "token": "t",
        "share": {"width": 200, "height": 100, "fps": fps, "maxBitrateKbps": 100}}})
    assert h.next() == CAPTURING
    return h, log


def pushed_times(log):
    return [e["timestampUs"] for e in read_log(log) if e["call"] == "nv12"]


def stats_totals(h, settled):
    """Frames and bytes the "stats" events add up to, once `settled()` holds and a tick passed."""
    frames, sent = 0, 0
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        s = h.wait_for("stats")["d"]
        frames += s["fps"] / 2
        sent += s["bitrateKbps"] * 125 / 2
        if settled() and s["bitrateKbps"] == 0:
            return frames, sent
    raise AssertionError("the share did not settle")


FRAME_BYTES = 200 * 100 * 3 // 2


def test_a_still_picture_is_pushed_again_for_a_while_then_nothing(helper, tmp_path):
    # One captured picture, then 3 s of idle samples (the stream's own clock: n / 30 s).
    h, log = still_share(helper, tmp_path, ["complete"] + ["idle"] * 89, 90)
    frames, sent = stats_totals(h, lambda: len(pushed_times(log)) >= 11)
    times = pushed_times(log)
    assert len(times) == 11, times
    assert all(abs(t - k * 100000) <= 1 for k, t in enumerate(times)), times
    # The statistics: one captured frame; what was sent, the refreshes included.
    assert frames == 1
    assert sent == 11 * FRAME_BYTES


def test_a_moving_screen_gets_no_extra_frames(helper, tmp_path):
    h, log = still_share(helper, tmp_path, ["complete"], 60)
    frames, sent = stats_totals(h, lambda: len(pushed_times(log)) >= 60)
    assert len(pushed_times(log)) == 60
    assert (frames, sent) == (60, 60 * FRAME_BYTES)


def test_a_change_restarts_the_refresh_and_a_stop_ends_it(helper, tmp_path):
    # A change every 0.5 s: four refreshes after each (the fifth would fall on the next change).
    h, log = still_share(helper, tmp_path, ["complete"] + ["idle"] * 14, -1)
    poll(lambda: len(pushed_times(log)) >= 15)
    times = pushed_times(log)[:15]
    assert all(abs(t - (k // 5 * 500000 + k % 5 * 100000)) <= 1 for k, t in enumerate(times)), times
    h.send("stop")
    assert h.wait_for("state") == STOPPED
    calls = [e["call"] for e in read_log(log)]
    assert calls[-1] == "stop"
    time.sleep(0.3)
    assert [e["call"] for e in read_log(log)] == calls, "nothing is pushed after the stop"


# ---- the desktop's share dialog: the person gets minutes, the machinery around it 10 s

SHOWN = {"t": "dialog", "d": {"shown": True}}
ANSWERED = {"t": "dialog", "d": {"shown": False}}
TARGET = {"url": "ws://127.0.0.1:1", "token": "t",
          "share": {"width": 640, "height": 360, "fps": 30, "maxBitrateKbps": 100}}


def test_a_user_who_takes_longer_than_the_start_bound_in_the_dialog_still_shares(helper, tmp_path):
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(dialogMs=13000), program=FAKEPUB, env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": "display:1", "publish": TARGET})
    assert h.next() == SHOWN
    h.send("listSources")  # the helper answers while the dialog is up
    assert h.next()["t"] == "sources"
    assert h.next(timeout=30) == ANSWERED
    assert h.next() == CAPTURING
    assert [e["call"] for e in read_log(log) if e["call"] in ("start", "stop")] == ["start"]
    h.send("stop")
    assert h.wait_for("state") == STOPPED


def test_after_the_dialog_a_start_that_never_answers_is_given_up_at_the_short_bound(helper):
    h = helper(scene=with_stream(dialogMs=200, startNeverAnswers=True))
    h.send("start", {"sourceId": "display:1"})
    assert h.next() == SHOWN
    assert h.next() == ANSWERED
    assert h.next(timeout=30) == {"t": "state", "d": {"state": "error",
                                                     "reason": "the capture did not start in time"}}


@pytest.mark.parametrize("how", ["stop", "end-of-input"])
def test_a_stop_or_end_of_input_during_the_dialog_ends_the_start_at_once(helper, tmp_path, how):
    log = tmp_path / "pub.log"
    h = helper(scene=with_stream(dialogMs=600000), program=FAKEPUB, env={"QUORVIX_FAKEPUB_LOG": str(log)})
    h.send("start", {"sourceId": "display:1", "publish": TARGET})
    assert h.next() == SHOWN
    if how == "stop":
        h.send("stop")
        assert h.next() == {"t": "state", "d": {"state": "error",
                                                "reason": "the capture was stopped before it started"}}
        assert h.next() == STOPPED
        h.send("start", {"sourceId": "display:4"})  # the slot is free again: a new dialog
        assert h.next() == SHOWN
    else:  # far sooner than the dialog would end, and without waiting for it
        assert h.close_input(timeout=20) == 0
    assert [e["call"] for e in read_log(log) if e["call"] in ("start", "stop")][:2] == ["start", "stop"]

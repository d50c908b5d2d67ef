"""One-layer shares coded by the library's own encoder, against a real server and real viewers."""
import os
import pathlib

import numpy as np
import pytest

from livekit_rig import wait_until

pytestmark = pytest.mark.timeout(240)

# The driver's pattern: luma of the red, green, blue and grey quadrants, and of the moving bar.
QUADRANT_LUMA = {(0, 0): 81, (0, 1): 145, (1, 0): 41, (1, 1): 128}
BAR_LUMA = 235


def luma_off_bar(frame):
    """Per quadrant, the median luma of a row away from the bar; and the bar's brightest value."""
    luma = np.asarray(frame.luma, dtype=np.int32).reshape(frame.height, frame.width)
    out = {}
    for (qy, qx) in QUADRANT_LUMA:
        row = luma[frame.height // 4 + qy * frame.height // 2, qx * frame.width // 2:(qx + 1) * frame.width // 2]
        out[(qy, qx)] = int(np.median(row))  # the bar covers 1/16 of a quadrant's row at most
    return out, int(luma[frame.height // 4].max())


def shows_the_pattern(frame, width, height):
    if (frame.width, frame.height) != (width, height):
        return False
    quadrants, bar = luma_off_bar(frame)
    return all(abs(quadrants[q] - QUADRANT_LUMA[q]) <= 6 for q in QUADRANT_LUMA) and bar >= BAR_LUMA - 12


def save(sub, name):
    folder = os.environ.get("QUORVIX_ARTIFACTS")
    if folder:
        sub.save_png(pathlib.Path(folder) / name)


def test_own_encoded_frames_reach_a_viewer_as_the_picture_sent(livekit_server, room_name, make_subscriber,
                                                               make_driver):
    token = livekit_server.token("own", room_name)
    d = make_driver(livekit_server.url, token, ice="", env={"Z445_TRACE": "1"})
    assert d.cmd("start 1280 720 30 2500 0") == {"ok": True}
    assert d.cmd("own") == {"own": True}
    assert d.cmd("config") == {"layers": [[1280, 720, 30, 2500]]}
    sub = make_subscriber(room_name, "own")
    assert d.cmd("feed") == {"ok": True}

    p = wait_until(lambda: (lambda p: p if p and p.track("screen_share") else None)(
        livekit_server.participant(room_name, "own")), 20, 0.25)
    video = p.track("screen_share")
    assert (video.source, video.mime_type.lower(), video.simulcast) == ("screen_share", "video/h264", False)

    frames = sub.wait_video(30, 30)
    assert frames, "no video decoded"
    good = [f for f in frames if shows_the_pattern(f, 1280, 720)]
    assert len(good) >= len(frames) // 2, [luma_off_bar(f) for f in frames[-3:]]
    assert len({int(np.argmax(np.asarray(f.luma, dtype=np.int32).reshape(f.height, f.width)[f.height // 4]))
                for f in good}) >= 2, "the bar did not move"
    save(sub, "own-encoder-720p.png")

    # The layer statistics carry our encoder's figures; the trace line names it.
    layers = wait_until(lambda: (lambda r: r if r["n"] == 1 and r["layers"][0]["frames"] >= 30 else None)(
        d.cmd("layers 4")), 20, 0.3)
    assert layers, d.cmd("layers 4")
    layer = layers["layers"][0]
    assert (layer["rid"], layer["width"], layer["height"]) == ("single", 1280, 720)
    assert layer["encode"] > 0
    assert d.cmd("stop") == {"ok": True}
    d.close()
    trace = [l for l in d.stderr().splitlines() if l.startswith("Z445 layer")]
    assert trace and "encoder=OpenH264" in trace[-1], trace[-1:]
    assert "[OpenH264]" not in d.stderr()  # the encoder's own notes stay off standard error


def test_a_viewer_joining_a_still_screen_gets_a_key_frame_and_stillness_costs_next_to_nothing(
        livekit_server, room_name, make_subscriber, make_driver):
    token = livekit_server.token("still", room_name)
    d = make_driver(livekit_server.url, token, ice="")
    assert d.cmd("start 640 360 15 1000 0") == {"ok": True}
    first = make_subscriber(room_name, "still", identity="early")
    assert d.cmd("feed") == {"ok": True}
    assert first.wait_video(5, 30)
    assert d.cmd("pause") == {"ok": True}  # the screen stands still from here on

    # Nothing new is coded while nothing changes: only the keep-alive's skipped frames go out (a
    # few bytes twice a second; a picture of this pattern is kilobytes).
    def video_bytes():
        return d.cmd("layers 1")["layers"][0]["bytes"]
    wait_until(lambda: False, 2, 0.5)
    before = video_bytes()
    wait_until(lambda: False, 4, 0.5)
    assert video_bytes() - before < 1500

    late = make_subscriber(room_name, "still", identity="late")
    frames = late.wait_video(1, 30)
    assert frames, "the late viewer decoded nothing: its key-frame request went unanswered"
    assert shows_the_pattern(frames[-1], 640, 360), luma_off_bar(frames[-1])
    save(late, "own-encoder-late-viewer.png")
    assert d.cmd("stop") == {"ok": True}


@pytest.mark.parametrize("size,layers,own,config", [
    ((1920, 1080), 1, True, [[1920, 1080, 30, 3000]]),   # one layer at the share's size, ours
    ((1920, 1080), 2, False, [[960, 540, 3, 150], [1920, 1080, 30, 3000]]),  # the engine's two
    ((1920, 1080), 0, False, [[960, 540, 3, 150], [1920, 1080, 30, 3000]]),  # the size decides
    ((1280, 720), 2, True, [[1280, 720, 30, 2500]]),     # two asked, the size allows one
])
def test_layer_requests(livekit_server, room_name, make_subscriber, make_driver, size, layers, own, config):
    token = livekit_server.token("layers", room_name)
    d = make_driver(livekit_server.url, token, ice="")
    w, h = size
    assert d.cmd(f"start_layers {w} {h} 30 3000 0 {layers}") == {"ok": True}
    assert d.cmd("own") == {"own": own}
    assert d.cmd("config") == {"layers": config}
    p = wait_until(lambda: (lambda p: p if p and p.track("screen_share") else None)(
        livekit_server.participant(room_name, "layers")), 20, 0.25)
    assert p.track("screen_share").simulcast == (len(config) == 2)
    if own:
        sub = make_subscriber(room_name, "layers")
        assert d.cmd("feed") == {"ok": True}
        frames = sub.wait_video(5, 30)
        assert any(shows_the_pattern(f, w, h) for f in frames), [(f.width, f.height) for f in frames]
        if (w, h) == (1920, 1080):
            save(sub, "own-encoder-1080p.png")
    assert d.cmd("stop") == {"ok": True}


def test_other_layer_values_refuse_the_start(livekit_server, room_name, make_driver):
    d = make_driver(livekit_server.url, livekit_server.token("bad", room_name), ice="")
    for value in (3, 4294967295):
        assert d.cmd(f"start_layers 1280 720 30 3000 0 {value}") == {"error": f"invalid layers {value}: 0, 1 or 2"}
    assert livekit_server.participant(room_name, "bad") is None

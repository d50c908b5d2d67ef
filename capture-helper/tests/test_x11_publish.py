"""A real X window captured by quorvix-capture and published into a real LiveKit server, as a real
viewer sees it."""
import time

import pytest

import livekit_rig
from capture_harness import close_to

IDENTITY = "quorvix-capture-x11"


@pytest.mark.timeout(150)
def test_a_real_window_reaches_a_real_viewer(helper, desktop, livekit_server, room_name, make_subscriber):
    win_proc, win = desktop.window("--title", "Shared", "--color", "ff0000", "--pos", "30,20",
                                   "--size", "320x240")
    h = helper(env=dict(desktop.env))
    token = livekit_server.token(IDENTITY, room_name)
    h.send("start", {"sourceId": f"window:{win}", "audio": "none",
                     "publish": {"url": livekit_server.url, "token": token,
                                 "share": {"width": 1280, "height": 720, "fps": 15,
                                           "maxBitrateKbps": 1500}}})
    state = h.wait_for("state", timeout=60)
    assert state["d"] == {"state": "capturing"}, state

    video = livekit_server.published_track(room_name, IDENTITY)
    assert video is not None, livekit_server.list_participants(room_name)
    assert (video.source, video.mime_type.lower()) == ("screen_share", "video/h264")
    assert (video.width, video.height) == (320, 240)

    # The viewer sees the window's own pixels, and what the window draws next.
    sub = make_subscriber(room_name, IDENTITY)
    deadline = time.monotonic() + 40
    seen_blue = None
    while time.monotonic() < deadline and seen_blue is None:
        desktop.command(win_proc, "color 0000ff")
        time.sleep(0.3)
        for f in sub.latest_frames():
            if (f.width, f.height) == (320, 240) and close_to(f.pixel(160, 120), (0, 0, 255), 40):
                seen_blue = f
    assert seen_blue is not None, f"{sub.video_frames} frames decoded, none blue"
    assert close_to(seen_blue.pixel(6, 6), (255, 255, 255), 40), seen_blue.pixel(6, 6)  # the marker

    stats = h.wait_for("stats", timeout=5)
    assert (stats["d"]["width"], stats["d"]["height"]) == (320, 240)
    h.send("stop")
    assert h.wait_for("state", timeout=20)["d"] == {"state": "stopped"}
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)

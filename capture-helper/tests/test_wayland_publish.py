"""A Wayland output captured through the desktop portal and PipeWire, published into a real
LiveKit server, as a real viewer sees it."""
import time

import pytest

import livekit_rig
from capture_harness import close_to, poll

IDENTITY = "quorvix-capture-wayland"


@pytest.mark.timeout(180)
def test_a_wayland_output_reaches_a_real_viewer(helper, wayland_desktop, livekit_server, room_name,
                                               make_subscriber, tmp_path):
    red = wayland_desktop.window("Red Wayland", "qv-red", "ff0000")
    wayland_desktop.x11_window("--title", "Green X11", "--class", "QvGreen", "--color", "00ff00")
    poll(lambda: len(wayland_desktop.tree_windows()) == 2, timeout=10)
    wayland_desktop.animated()
    h = helper(env=wayland_desktop.full_env(DISPLAY=wayland_desktop.xdisplay))
    h.send("listSources")
    display = h.wait_for("sources", timeout=15)["d"]["sources"][0]["id"]
    token = livekit_server.token(IDENTITY, room_name)
    h.send("start", {"sourceId": display, "audio": "none",
                     "publish": {"url": livekit_server.url, "token": token,
                                 "share": {"width": 1280, "height": 720, "fps": 15, "maxBitrateKbps": 2500}}})
    state = h.wait_for("state", timeout=60)
    assert state["d"] == {"state": "capturing"}, state

    video = livekit_server.published_track(room_name, IDENTITY)
    assert video is not None, livekit_server.list_participants(room_name)
    assert (video.source, video.mime_type.lower()) == ("screen_share", "video/h264")

    # The viewer sees the Wayland window on the left, the Xwayland one on the right, and what the
    # Wayland window draws next.
    sub = make_subscriber(room_name, IDENTITY)
    deadline = time.monotonic() + 40
    seen = None
    while time.monotonic() < deadline and seen is None:
        red.stdin.write("color 0000ff\n")
        red.stdin.flush()
        time.sleep(0.3)
        for f in sub.latest_frames():
            if (f.width, f.height) == (1280, 720) and close_to(f.pixel(320, 360), (0, 0, 255), 40):
                seen = f
    assert seen is not None, f"{sub.video_frames} frames decoded, none with the blue window"
    sub.save_png(tmp_path / "viewer.png", seen)
    assert close_to(seen.pixel(960, 360), (0, 255, 0), 40), seen.pixel(960, 360)
    assert close_to(seen.pixel(4, 4), (255, 255, 255), 40), seen.pixel(4, 4)  # the window's mark

    h.send("stop")
    assert h.wait_for("state", timeout=20)["d"] == {"state": "stopped"}
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)

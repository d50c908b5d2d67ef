"""A Wayland output captured through the desktop portal and PipeWire, published into a real
LiveKit server, as a real viewer sees it."""
import time

import pytest

import livekit_rig
from capture_harness import poll

IDENTITY = "quorvix-capture-wayland"


def _pixel(frame, x, y):
    i = (y * frame.width + x) * 4
    return tuple(frame.rgba[i:i + 3])


def _close_to(pixel, want, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(pixel, want))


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

    def listed():
        p = livekit_server.participant(room_name, IDENTITY)
        return p if p and p.track("screen_share") else None
    p = livekit_rig.wait_until(listed, 20, 0.25)
    assert p is not None, livekit_server.list_participants(room_name)
    video = p.track("screen_share")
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
            if (f.width, f.height) == (1280, 720) and _close_to(_pixel(f, 320, 360), (0, 0, 255)):
                seen = f
    assert seen is not None, f"{sub.video_frames} frames decoded, none with the blue window"
    sub.save_png(tmp_path / "viewer.png", seen)
    assert _close_to(_pixel(seen, 960, 360), (0, 255, 0)), _pixel(seen, 960, 360)
    assert _close_to(_pixel(seen, 4, 4), (255, 255, 255)), _pixel(seen, 4, 4)  # the window's mark

    h.send("stop")
    assert h.wait_for("state", timeout=20)["d"] == {"state": "stopped"}
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)

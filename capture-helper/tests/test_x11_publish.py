"""A real X window captured by quorvix-capture and published into a real LiveKit server, as a real
viewer sees it."""
import os
import pathlib
import time

import pytest

import livekit_rig
from capture_harness import close_to

IDENTITY = "quorvix-capture-x11"


def repaint_until_seen(desktop, win_proc, sub, colour, size, at):
    """Has the window paint `colour` (hex) until the viewer decodes a frame of `size` showing it at
    pixel `at`; that frame, or None within 40 s."""
    rgb = tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        desktop.command(win_proc, f"color {colour}")
        time.sleep(0.3)
        for f in sub.latest_frames():
            if (f.width, f.height) == size and close_to(f.pixel(*at), rgb, 40):
                return f
    return None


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
    seen_blue = repaint_until_seen(desktop, win_proc, sub, "0000ff", (320, 240), (160, 120))
    assert seen_blue is not None, f"{sub.video_frames} frames decoded, none blue"
    assert close_to(seen_blue.pixel(6, 6), (255, 255, 255), 40), seen_blue.pixel(6, 6)  # the marker

    stats = h.wait_for("stats", timeout=5)
    assert (stats["d"]["width"], stats["d"]["height"]) == (320, 240)
    h.send("stop")
    assert h.wait_for("state", timeout=20)["d"] == {"state": "stopped"}
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("layers,rids", [(1, ["single"]), (2, ["h", "q"])])
def test_a_full_hd_desktop_in_the_layers_asked_for(make_desktop, helper, livekit_server, room_name,
                                                   make_subscriber, layers, rids):
    """"layers": 1 sends the 1920x1080 desktop as one layer coded by the publisher's own encoder;
    2 keeps the engine's two."""
    desktop = make_desktop(screen="1920x1080x24")
    win_proc, _ = desktop.window("--title", "Page", "--color", "00ff00", "--pos", "0,0", "--size", "1920x1080")
    h = helper(env=dict(desktop.env))
    h.send("listSources")
    display = h.wait_for("sources")["d"]["sources"][0]["id"]
    identity = f"{IDENTITY}-{layers}"
    token = livekit_server.token(identity, room_name)
    h.send("start", {"sourceId": display, "audio": "none",
                     "publish": {"url": livekit_server.url, "token": token,
                                 "share": {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 3000,
                                           "layers": layers}}})
    assert h.wait_for("state", timeout=60)["d"] == {"state": "capturing"}
    video = livekit_server.published_track(room_name, identity)
    assert video is not None and video.simulcast == (layers == 2)

    sub = make_subscriber(room_name, identity)
    seen = repaint_until_seen(desktop, win_proc, sub, "ff00ff", (1920, 1080), (700, 300))  # off the pointer
    last = sub.latest_frames()[-1] if sub.latest_frames() else None
    if last and os.environ.get("QUORVIX_ARTIFACTS"):
        sub.save_png(pathlib.Path(os.environ["QUORVIX_ARTIFACTS"]) / f"x11-layers-{layers}.png")
    assert seen is not None, (sub.video_frames, last and (last.width, last.height, last.pixel(700, 300)))

    def layer_rids():
        ev = h.wait_for("stats", timeout=5)
        got = sorted(l["rid"] for l in ev["d"]["videoLayers"] if l["width"] > 0)
        return got if got == sorted(rids) else None
    assert livekit_rig.wait_until(layer_rids, 20, 0.1), h.wait_for("stats", timeout=5)["d"]["videoLayers"]
    h.send("stop")
    assert h.wait_for("state", timeout=20)["d"] == {"state": "stopped"}

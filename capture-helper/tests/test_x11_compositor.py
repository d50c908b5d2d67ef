"""The x11 backend under a compositing manager on Xvfb: picom (paints into the composite overlay
window) and xcompmgr (paints onto the root window). Both redirect every top-level window for
themselves (also the frames of a window manager, twm); captures and thumbnails must show the
right pixels all the same, the helper must not redirect what the compositor keeps already, and
nothing of the helper's may stay redirected."""
import os
import signal
import subprocess
import time
import types

import numpy as np
import pytest
from PIL import Image

from capture_harness import poll, read_log, share_target as target
from test_x11_capture import FAKEPUB, close_to, decode

COMPOSITORS = ["picom", "xcompmgr"]
RED, GREEN, BLUE, YELLOW, MAGENTA, WHITE, BLACK = (
    (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (255, 0, 255), (255, 255, 255), (0, 0, 0))


def nv12_image(path, width, height):
    """A frame the recording publisher wrote whole, as an RGB image (BT.601, video range)."""
    raw = np.fromfile(path, dtype=np.uint8)
    y = raw[:width * height].reshape(height, width).astype(np.float32) - 16
    uv = raw[width * height:].reshape((height + 1) // 2, (width + 1) // 2, 2).astype(np.float32) - 128
    u = uv[:, :, 0].repeat(2, 0).repeat(2, 1)[:height, :width]
    v = uv[:, :, 1].repeat(2, 0).repeat(2, 1)[:height, :width]
    r = 1.164 * y + 1.596 * v
    g = 1.164 * y - 0.392 * u - 0.813 * v
    b = 1.164 * y + 2.017 * u
    rgb = np.clip(np.stack([r, g, b], axis=2), 0, 255).astype(np.uint8)
    return Image.fromarray(rgb, "RGB")


def first_frame(h, frames_dir):
    """The first frame the helper pushed, as an image (also kept as frame-1.png to look at)."""
    entry = poll(lambda: [e for e in read_log(h.log) if e["call"] == "nv12"], timeout=15)[0]
    image = nv12_image(frames_dir / f"frame-{entry['n']}.nv12", entry["width"], entry["height"])
    image.save(frames_dir / f"frame-{entry['n']}.png")
    return image


@pytest.fixture(params=COMPOSITORS)
def compositor_name(request):
    return request.param


@pytest.fixture
def scene(desktop, compositor_name):
    """A compositor running before any window; then the source window (red, 320x240 at the
    top-left), another application's window covering part of it (green), and a window of the host
    app (the helper's parent, this test: left out of display shares), each on screen as the
    compositor paints it."""
    probe, _ = desktop.window("--title", "Probe", "--color", "808080", "--pos", "1200,650", "--size", "64x64")
    comp = desktop.compositor(compositor_name).start(probe)
    mine_proc, mine = desktop.window("--title", "Mine", "--color", "ff0000", "--pos", "0,0", "--size", "320x240")
    other_proc, other = desktop.window("--title", "Other", "--color", "00ff00", "--pos", "40,0",
                                       "--size", "200x100")
    host_proc, host = desktop.window("--title", "Host", "--color", "0000ff", "--pos", "600,0", "--size", "200x100",
                                     "--pid", str(os.getpid()))
    for xy, colour in (((4, 4), WHITE), ((60, 10), GREEN), ((300, 200), RED), ((700, 50), BLUE)):
        poll(lambda: close_to(desktop.screen_pixel(probe, *xy), colour), timeout=10)

    return types.SimpleNamespace(desktop=desktop, comp=comp, probe=probe, mine_proc=mine_proc, mine=mine,
                                 other_proc=other_proc, other=other, host_proc=host_proc, host=host)


def shows(desktop, probe, xy, colour):
    """Waits until the screen shows `colour` at `xy` (the compositor paints when it can)."""
    try:
        poll(lambda: close_to(desktop.screen_pixel(probe, *xy), colour), timeout=10)
        return True
    except AssertionError:
        return False


def nothing_left_redirected(s):
    """With the compositor gone, no window may stay redirected: what is, was redirected by us."""
    s.comp.stop(s.probe)
    procs = (s.mine_proc, s.other_proc, s.host_proc, s.probe)
    try:
        poll(lambda: not any(s.desktop.redirected(p) for p in procs), timeout=5)
        return True
    except AssertionError:
        return False


@pytest.mark.parametrize("kind", ["display", "window", "app"])
def test_captures_under_a_compositor_show_the_sources_pixels_and_leave_it_composited(
        helper, scene, tmp_path, kind):
    s = scene
    frames = tmp_path / "frames"
    frames.mkdir()
    log = tmp_path / "pub.log"
    h = helper(env={**s.desktop.env, "QUORVIX_FAKEPUB_LOG": str(log), "QUORVIX_FAKEPUB_FRAMES": str(frames)},
               program=FAKEPUB)
    h.log = log
    source = {"window": f"window:{s.mine}", "app": f"app:{s.mine_proc.pid}"}.get(kind)
    if source is None:
        h.send("listSources")
        source = h.wait_for("sources")["d"]["sources"][0]["id"]
    h.send("start", {"sourceId": source, "publish": target()})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    image = first_frame(h, frames)

    want_size = {"display": (1280, 720), "window": (320, 240), "app": (1280, 720)}[kind]
    assert image.size == want_size
    # What each kind shows: the display as the screen shows it (without the host app's window);
    # the window and the application with the window's own pixels where another covers it.
    covered = GREEN if kind == "display" else RED
    expected = [((4, 4), WHITE), ((70, 10), covered), ((300, 200), RED)]
    if kind != "window":
        expected += [((700, 50), BLACK), ((1000, 400), BLACK)]
    for xy, colour in expected:
        assert close_to(image.getpixel(xy), colour, 24), (xy, image.getpixel(xy), colour)

    # The share redirects nothing the compositor keeps: with the helper held still (its X
    # connection open), a compositor that ends leaves no window redirected.
    os.kill(h.proc.pid, signal.SIGSTOP)
    try:
        assert nothing_left_redirected(s)
    finally:
        os.kill(h.proc.pid, signal.SIGCONT)
    # A compositor back during the share (the share keeps what it reads itself meanwhile); its
    # stop leaves the compositor's redirection in place.
    s.comp.start(s.probe)
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}
    # The compositor still shows the window, and what it draws next.
    s.desktop.command(s.mine_proc, "color ffff00")
    assert shows(s.desktop, s.probe, (300, 200), YELLOW)
    assert shows(s.desktop, s.probe, (70, 10), GREEN)
    assert nothing_left_redirected(s)


def test_thumbnails_under_a_compositor_show_the_display_and_each_windows_own_pixels(helper, scene):
    s = scene
    h = helper(env=s.desktop.env)
    h.send("listSources")
    display = h.wait_for("sources")["d"]["sources"][0]["id"]
    h.send("getThumbnails", {"sourceIds": [f"window:{s.mine}", display, f"window:{s.other}"]})
    items = h.wait_for("thumbnails")["d"]["items"]
    assert [i["sourceId"] for i in items] == [f"window:{s.mine}", display, f"window:{s.other}"]

    mine = decode(items[0]["thumbnail"])
    assert mine.size == (320, 240)
    # Its own pixels where the green window covers it.
    for xy, colour in (((4, 4), WHITE), ((70, 10), RED), ((200, 50), RED), ((300, 200), RED)):
        assert close_to(mine.getpixel(xy), colour), (xy, mine.getpixel(xy))
    screen = decode(items[1]["thumbnail"])
    assert screen.size == (320, 180)
    for xy, colour in (((20, 2), GREEN), ((60, 55), RED), ((175, 12), BLUE)):
        assert close_to(screen.getpixel(xy), colour), (xy, screen.getpixel(xy))
    other = decode(items[2]["thumbnail"])
    assert other.size == (200, 100) and close_to(other.getpixel((100, 50)), GREEN)
    assert nothing_left_redirected(s)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("first, kind", [("helper", "window"), ("compositor", "window"), ("helper", "app"),
                                         ("compositor", "app"), ("compositor", "display")])
def test_a_covered_window_reaches_a_real_viewer_while_the_compositor_comes_and_goes(
        helper, desktop, compositor_name, first, kind, livekit_server, room_name, make_subscriber, tmp_path):
    import livekit_rig
    identity = "quorvix-capture-x11"
    probe, _ = desktop.window("--title", "Probe", "--color", "808080", "--pos", "1200,650", "--size", "64x64")
    mine_proc, mine = desktop.window("--title", "Mine", "--color", "ff0000", "--pos", "0,0", "--size", "320x240")
    other_proc, _ = desktop.window("--title", "Other", "--color", "00ff00", "--pos", "40,0", "--size", "200x100")
    comp = desktop.compositor(compositor_name)
    # Started before the compositor, the helper keeps the window off screen itself; after it, it
    # reads what the compositor keeps.
    if first == "compositor":
        comp.start(probe)
    h = helper(env=dict(desktop.env))
    source = {"window": f"window:{mine}", "app": f"app:{mine_proc.pid}"}.get(kind)
    if source is None:
        h.send("listSources")
        source = h.wait_for("sources")["d"]["sources"][0]["id"]
    h.send("start", {"sourceId": source, "audio": "none",
                     "publish": {"url": livekit_server.url, "token": livekit_server.token(identity, room_name),
                                 "share": {"width": 1280, "height": 720, "fps": 15, "maxBitrateKbps": 1500}}})
    state = h.wait_for("state", timeout=60)
    assert state["d"] == {"state": "capturing"}, state
    sub = make_subscriber(room_name, identity)
    size = (320, 240) if kind == "window" else (1280, 720)
    where = {"pos": (0, 0), "width": 320}

    def seen(step, points, colour):
        """Waits for a received frame with the expected pixels at the given points of the window
        (x, y, whether the green window covers it, whether it is the marker), repainting the
        window in `colour` meanwhile so that changes keep coming; keeps the frame as <step>.png.
        Only frames received since the step began count (each step paints another colour)."""
        expected = []
        for wx, wy, covered, marker in points:
            if kind == "window":  # the window fills the frame, scaled to it
                xy = (wx * 320 // where["width"], wy * 320 // where["width"])
            else:
                xy = (where["pos"][0] + wx, where["pos"][1] + wy)
            want = GREEN if covered and kind == "display" else WHITE if marker else colour
            expected.append((xy, want))
        hexa = "%02x%02x%02x" % colour
        began = time.monotonic()
        deadline = began + 30
        last = None
        while time.monotonic() < deadline:
            desktop.command(mine_proc, f"color {hexa}")
            time.sleep(0.3)
            for f in sub.latest_frames():
                if f.received_at < began:
                    continue
                last = f
                if (f.width, f.height) == size and all(close_to(f.pixel(*xy), c, 40) for xy, c in expected):
                    livekit_rig.write_png(tmp_path / f"{step}.png", f.rgba, f.width, f.height)
                    return True
        if last:
            livekit_rig.write_png(tmp_path / f"{step}.png", last.rgba, last.width, last.height)
        return False

    big = [(6, 6, False, True), (100, 40, True, False), (300, 200, False, False)]
    assert seen("alone", big, RED)
    if first == "helper":
        comp.start(probe)
    assert seen("composited", big, BLUE)
    desktop.command(mine_proc, "move 100,50")
    where["pos"] = (100, 50)
    moved = [(6, 6, True, True), (100, 40, True, False), (300, 200, False, False)]
    assert seen("moved", moved, YELLOW)
    # Half the size: a window share scales it up to the same frame (the marker doubles).
    desktop.command(mine_proc, "resize 160x120")
    where["width"] = 160
    small = [(13, 13, True, True), (20, 3, True, False), (50, 30, True, False), (150, 100, False, False)]
    assert seen("resized", small, MAGENTA)
    # The compositor ends: the window is still read as its own, not as what covers it.
    comp.stop(probe)
    assert seen("compositor-gone", small, BLUE)
    comp.start(probe)
    assert seen("compositor-back", small, RED)

    h.send("stop")
    assert h.wait_for("state", timeout=20)["d"] == {"state": "stopped"}
    desktop.command(mine_proc, "color ffff00")
    assert shows(desktop, probe, (200, 150), YELLOW)
    comp.stop(probe)
    assert poll(lambda: not desktop.redirected(mine_proc) and not desktop.redirected(other_proc), timeout=5)


@pytest.mark.parametrize("kind", ["window", "app"])
def test_framed_windows_under_a_window_manager_and_a_compositor(helper, desktop, compositor_name, tmp_path, kind):
    # The compositor keeps the window manager's frames off screen; the helper reads the window
    # inside its frame, and leaves the frames as the compositor keeps them.
    probe, _ = desktop.window("--title", "Probe", "--color", "808080", "--pos", "1200,600", "--size", "64x64")
    comp = desktop.compositor(compositor_name).start(probe)
    # The server's built-in font only: the test machine has no X font packages.
    rc = tmp_path / "twmrc"
    rc.write_text("".join(f'{k} "fixed"\n' for k in ("TitleFont", "ResizeFont", "MenuFont", "IconFont",
                                                        "IconManagerFont")))
    desktop.spawn(["twm", "-f", str(rc)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    poll(lambda: desktop.ask(probe, "framed").startswith("yes"), timeout=10)
    mine_proc, mine = desktop.window("--title", "Mine", "--color", "ff0000", "--pos", "0,0", "--size", "320x240")
    other_proc, _ = desktop.window("--title", "Other", "--color", "00ff00", "--pos", "40,0", "--size", "200x100")
    framed, at = desktop.ask(mine_proc, "framed").split()
    assert framed == "yes"
    mx, my = map(int, at.split(","))
    # The other window's frame covers the top of this one's contents.
    assert shows(desktop, probe, (mx + 70, my + 10), GREEN) and shows(desktop, probe, (mx + 300, my + 200), RED)

    frames = tmp_path / "frames"
    frames.mkdir()
    log = tmp_path / "pub.log"
    h = helper(env={**desktop.env, "QUORVIX_FAKEPUB_LOG": str(log), "QUORVIX_FAKEPUB_FRAMES": str(frames)},
               program=FAKEPUB)
    h.log = log
    h.send("getThumbnails", {"sourceIds": [f"window:{mine}"]})
    [item] = h.wait_for("thumbnails")["d"]["items"]
    shot = decode(item["thumbnail"])
    assert shot.size == (320, 240)
    for xy, colour in (((4, 4), WHITE), ((70, 10), RED), ((300, 200), RED)):
        assert close_to(shot.getpixel(xy), colour), (xy, shot.getpixel(xy))

    h.send("start", {"sourceId": f"window:{mine}" if kind == "window" else f"app:{mine_proc.pid}",
                     "publish": target()})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    image = first_frame(h, frames)
    ox, oy = (0, 0) if kind == "window" else (mx, my)
    assert image.size == ((320, 240) if kind == "window" else (1280, 720))
    for xy, colour in (((4, 4), WHITE), ((70, 10), RED), ((300, 200), RED)):
        at = (ox + xy[0], oy + xy[1])
        assert close_to(image.getpixel(at), colour, 24), (at, image.getpixel(at), colour)

    os.kill(h.proc.pid, signal.SIGSTOP)
    try:
        comp.stop(probe)
        assert poll(lambda: not any(desktop.redirected(p) for p in (mine_proc, other_proc, probe)), timeout=5)
    finally:
        os.kill(h.proc.pid, signal.SIGCONT)
    comp.start(probe)
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}
    desktop.command(mine_proc, "color ffff00")
    assert shows(desktop, probe, (mx + 300, my + 200), YELLOW)
    comp.stop(probe)
    assert poll(lambda: not any(desktop.redirected(p) for p in (mine_proc, other_proc, probe)), timeout=5)

"""The capture helper in a Wayland session: a private headless sway desktop (tests/e2e/wayland)
with real Wayland and Xwayland clients, the desktop portal, PipeWire and its Pulse server.
Outputs and sway's windows, portal captures with pixel checks, idle frames, the refused window
request, the saved choice and its file against what else may lie there, thumbnails, audio and
the own-audio probe."""
import base64
import io
import json
import math
import struct
import subprocess
import time
import wave

import numpy
import pytest
from PIL import Image

import protocol_check
from capture_harness import Tone, close_to, poll, read_log, share_target as target, _bin_dir

pytestmark = pytest.mark.timeout(180)

FAKEPUB = "quorvix-capture-fakepub"
RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)
NO_WINDOWS = ("this desktop cannot share a single window or application: its screen capture portal "
              "offers whole screens only")


@pytest.fixture
def wl(helper, wayland_desktop, tmp_path):
    """Starts the helper in the Wayland session (optionally with the recording publisher)."""
    frames = tmp_path / "frames"
    frames.mkdir()

    def start(published=False, env_extra=None, **kw):
        env = wayland_desktop.full_env(DISPLAY=wayland_desktop.xdisplay, **(env_extra or {}))
        if published:
            env.update(QUORVIX_FAKEPUB_LOG=str(tmp_path / "pub.log"), QUORVIX_FAKEPUB_FRAMES=str(frames))
        h = helper(env=env, program=FAKEPUB if published else "quorvix-capture", **kw)
        h.log = tmp_path / "pub.log"
        h.frames = frames
        return h
    return start


def sources(h):
    h.send("listSources")
    return h.wait_for("sources", timeout=15)["d"]["sources"]


def pushed(h):
    return [e for e in read_log(h.log) if e["call"] == "nv12"]


def frame_image(h, n):
    """Pushed frame n (1..3) as an RGB picture (video-range BT.601, as NV12 '420v' carries it)."""
    entry = next(e for e in pushed(h) if e["n"] == n)
    w, hh = entry["width"], entry["height"]
    raw = numpy.frombuffer((h.frames / f"frame-{n}.nv12").read_bytes(), numpy.uint8)
    y = raw[:w * hh].reshape(hh, w).astype(numpy.float32)
    uv = raw[w * hh:].reshape((hh + 1) // 2, (w + 1) // 2, 2).astype(numpy.float32)
    u = uv[:, :, 0].repeat(2, 0).repeat(2, 1)[:hh, :w] - 128
    v = uv[:, :, 1].repeat(2, 0).repeat(2, 1)[:hh, :w] - 128
    c = (y - 16) * 1.164
    rgb = numpy.stack([c + 1.596 * v, c - 0.392 * u - 0.813 * v, c + 2.017 * u], axis=2)
    return Image.fromarray(numpy.clip(rgb, 0, 255).astype(numpy.uint8), "RGB")


def decode(data_url):
    prefix = "data:image/jpeg;base64,"
    assert data_url.startswith(prefix)
    return Image.open(io.BytesIO(base64.b64decode(data_url[len(prefix):]))).convert("RGB")


def side_by_side(desktop):
    """A red Wayland window (left half) and a green X11 window through Xwayland (right half)."""
    red = desktop.window("Red Wayland", "qv-red", "ff0000")
    green, xid = desktop.x11_window("--title", "Green X11", "--class", "QvGreen", "--color", "00ff00")
    poll(lambda: len(desktop.tree_windows()) == 2 and all(r["width"] < 1000 for *_, r in desktop.tree_windows()),
         timeout=10)
    return red, green, xid


def test_sources_are_the_outputs_and_sways_windows(wl, wayland_desktop):
    red, green, xid = side_by_side(wayland_desktop)
    wayland_desktop.swaymsg("create_output")
    wayland_desktop.swaymsg("output", "HEADLESS-2", "mode", "1280x720", "position", "1920", "0")
    h = wl()
    assert h.ready["d"]["capabilities"] == {"audio": True, "applicationAudio": True,
                                           "excludesOwnOutput": True, "hdr": False}
    entries = poll(lambda: (e := sources(h)) and sum(x["kind"] == "display" for x in e) == 2 and e, timeout=15)
    displays = [e for e in entries if e["kind"] == "display"]
    assert [d["title"] for d in displays] == ["Display 1 (1920\u00d71080)", "Display 2 (1280\u00d7720)"]
    tree = {title: (app, pid) for app, title, pid, _ in wayland_desktop.tree_windows()}
    windows = {e["title"]: e for e in entries if e["kind"] == "window"}
    assert set(windows) == {"Red Wayland", "Green X11"}
    assert windows["Red Wayland"]["appName"] == "qv-red"
    assert windows["Green X11"]["appName"] == "QvGreen"
    apps = {e["title"]: e["id"] for e in entries if e["kind"] == "application"}
    assert apps == {"qv-red": f"app:{tree['Red Wayland'][1]}", "QvGreen": f"app:{tree['Green X11'][1]}"}

    # Ids stay the same for the same outputs, also in another helper process.
    again = wl()
    assert [e["id"] for e in sources(again) if e["kind"] == "display"] == [d["id"] for d in displays]


def test_an_output_is_captured_with_the_wayland_and_xwayland_windows_pixels(wl, wayland_desktop, tmp_path):
    side_by_side(wayland_desktop)
    wayland_desktop.animated()
    h = wl(published=True)
    display = sources(h)[0]["id"]
    h.send("start", {"sourceId": display, "publish": target(1280, 720)})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}
    poll(lambda: pushed(h), timeout=15)
    shot = frame_image(h, 1)
    shot.save(tmp_path / "wayland-frame.png")
    assert shot.size == (1280, 720)
    # 1920x1080 scaled by 2/3: the red window's white marker, red left, green right.
    assert close_to(shot.getpixel((4, 4)), WHITE, 16), shot.getpixel((4, 4))
    for xy, want in (((320, 360), RED), ((600, 100), RED), ((960, 360), GREEN), ((1200, 650), GREEN),
                     ((1260, 700), BLUE)):
        assert close_to(shot.getpixel(xy), want, 16), (xy, shot.getpixel(xy))
    h.send("stop")
    assert h.wait_for("state", timeout=15)["d"] == {"state": "stopped"}


def test_the_second_output_is_captured_and_another_screen_than_asked_is_refused(wl, wayland_desktop, tmp_path):
    wayland_desktop.swaymsg("create_output")
    wayland_desktop.swaymsg("output", "HEADLESS-2", "mode", "1280x720", "position", "1920", "0")
    wayland_desktop.swaymsg("focus", "output", "HEADLESS-2")
    wayland_desktop.window("Orange", "qv-orange", "aa5500", "--animate-ms", "33")  # fills the second output
    h = wl(published=True)
    first, second = poll(lambda: (d := [e["id"] for e in sources(h) if e["kind"] == "display"]) and
                         len(d) == 2 and d, timeout=10)
    # In the portal's dialog the user picks the second screen while the first was asked for.
    wayland_desktop.choose("HEADLESS-2")
    h.send("start", {"sourceId": first, "publish": target()})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "error",
                                                    "reason": "the desktop shared another screen than the one chosen"}
    assert pushed(h) == []

    h.send("start", {"sourceId": second, "publish": target(1280, 720)})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}
    poll(lambda: len(pushed(h)) == 3, timeout=15)
    shot = frame_image(h, 3)
    shot.save(tmp_path / "second-output.png")
    assert shot.size == (1280, 720)
    assert close_to(shot.getpixel((4, 4)), WHITE, 16) or close_to(shot.getpixel((4, 4)), (128, 128, 128), 16)
    for xy in ((40, 40), (640, 360), (1270, 710)):
        assert close_to(shot.getpixel(xy), (0xaa, 0x55, 0x00), 16), (xy, shot.getpixel(xy))


def first_pictures(h, window, colour):
    """Repaints `window` in the colour it has until pictures were pushed: the portal here may send
    nothing until a change."""
    def repainted():
        window.stdin.write(f"color {colour}\n")
        window.stdin.flush()
        return pushed(h)
    return poll(repainted, timeout=15, interval=0.3)


def test_an_unchanged_screen_gives_idle_frames_until_it_changes(wl, wayland_desktop):
    red = wayland_desktop.window("Still", "qv-still", "808080")
    h = wl(published=True)
    h.send("start", {"sourceId": sources(h)[0]["id"], "publish": target(fps=30)})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}

    first_pictures(h, red, "808080")
    deadline = time.monotonic() + 15
    while h.wait_for("stats")["d"]["fps"] != 0:
        assert time.monotonic() < deadline, "frames kept coming from a static screen"
    idle = h.wait_for("stats")["d"]
    assert idle["fps"] == 0 and idle["droppedFrames"] == 0, idle
    red.stdin.write("color ff8000\n")
    red.stdin.flush()
    while h.wait_for("stats")["d"]["fps"] == 0:
        assert time.monotonic() < deadline + 10, "the change produced no frame"


def test_a_picture_is_sent_when_the_stream_delivers_it_not_at_the_next_tick(wl, wayland_desktop):
    # At one frame a second our ticks are a second apart: a change made 0.2 s after one (and over
    # a second after the last picture: the rate allows one) must not wait for the next, 0.8 s later.
    still = wayland_desktop.window("Still", "qv-still", "808080")
    h = wl(published=True, env_extra={"QUORVIX_FAKEPUB_EVERY_FRAME": "1", "QUORVIX_STILL_REFRESH": "0/0"})
    h.send("start", {"sourceId": sources(h)[0]["id"], "publish": target(640, 360, fps=1)})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}

    first_pictures(h, still, "808080")
    time.sleep(1)  # what was still on its way
    last = pushed(h)[-1]["timestampUs"] / 1e6
    ticks = max(1, math.ceil(time.monotonic() - last - 0.2))
    time.sleep(max(0.0, last + ticks + 0.2 - time.monotonic()))
    changed_at = time.monotonic()
    still.stdin.write("color ff8000\n")
    still.stdin.flush()
    after = poll(lambda: [e for e in pushed(h) if e["timestampUs"] / 1e6 > changed_at], timeout=10)[0]
    assert after["timestampUs"] / 1e6 - changed_at < 0.5, "the change waited for our own clock"


def test_a_window_or_application_request_is_refused_not_answered_with_the_screen(wl, wayland_desktop):
    side_by_side(wayland_desktop)
    h = wl(published=True)
    entries = sources(h)
    # Again and again: the refusal comes at once, from the stream's own thread.
    for kind in ("window", "application") * 15:
        source = next(e["id"] for e in entries if e["kind"] == kind)
        h.send("start", {"sourceId": source, "publish": target()})
        assert h.wait_for("state", timeout=30)["d"] == {"state": "error", "reason": NO_WINDOWS}
    time.sleep(0.5)
    assert pushed(h) == []
    assert "option types" not in wayland_desktop.portal_log(), "the portal was asked at all"


def test_the_saved_choice_is_reused_and_gives_display_thumbnails(wl, wayland_desktop, tmp_path):
    side_by_side(wayland_desktop)
    wayland_desktop.animated()
    h = wl(published=True)
    display = sources(h)[0]["id"]
    # No choice saved yet: no thumbnail (and no prompt) rather than a black picture.
    h.send("getThumbnails", {"sourceIds": [display]})
    assert h.wait_for("thumbnails", timeout=20)["d"]["items"] == [{"sourceId": display}]

    h.send("start", {"sourceId": display, "publish": target()})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}
    h.send("stop")
    assert h.wait_for("state", timeout=15)["d"] == {"state": "stopped"}
    saved = json.loads((wayland_desktop.state / "quorvix" / "screencast-restore.json").read_text())
    assert list(saved) == [display.split(":")[1]]
    assert oct((wayland_desktop.state / "quorvix" / "screencast-restore.json").stat().st_mode & 0o777) == "0o600"

    # From now on a prompt would fail (the chooser names no output): the share goes on without one.
    wayland_desktop.choose("NO-SUCH-OUTPUT")
    for _ in range(2):
        before = len(read_log(h.log))
        h.send("start", {"sourceId": display, "publish": target()})
        assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}
        poll(lambda: any(e["call"] == "nv12" for e in read_log(h.log)[before:]), timeout=15)
        h.send("stop")
        assert h.wait_for("state", timeout=15)["d"] == {"state": "stopped"}

    h.send("getThumbnails", {"sourceIds": [display]})
    [item] = h.wait_for("thumbnails", timeout=20)["d"]["items"]
    shot = decode(item["thumbnail"])
    shot.save(tmp_path / "wayland-thumbnail.png")
    assert shot.size == (320, 180)
    assert close_to(shot.getpixel((80, 90)), RED, 30) and close_to(shot.getpixel((240, 90)), GREEN, 30)




def _share_once(h, display):
    h.send("start", {"sourceId": display, "publish": target()})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}
    h.send("stop")
    assert h.wait_for("state", timeout=15)["d"] == {"state": "stopped"}


def test_a_deeply_nested_state_file_is_set_aside_and_shares_and_thumbnails_go_on(wl, wayland_desktop):
    wayland_desktop.animated()
    folder = wayland_desktop.state / "quorvix"
    folder.mkdir(mode=0o700, parents=True)
    state_file = folder / "screencast-restore.json"
    broken = '{"1":' + "[" * 200_000 + "]" * 200_000 + "}"
    state_file.write_text(broken)
    h = wl(published=True)
    display = sources(h)[0]["id"]
    # A thumbnail and a share read the file: neither may end the helper.
    h.send("getThumbnails", {"sourceIds": [display]})
    assert h.wait_for("thumbnails", timeout=20)["d"]["items"] == [{"sourceId": display}]
    _share_once(h, display)
    [aside] = folder.glob("screencast-restore.json.bad-*")
    assert aside.read_text() == broken, "the user's file is kept, aside"
    assert list(json.loads(state_file.read_text())) == [display.split(":")[1]]
    assert state_file.stat().st_mode & 0o777 == 0o600


def test_the_users_folder_made_under_umask_002_is_closed_to_others_and_keeps_the_choice(wl, wayland_desktop):
    wayland_desktop.animated()
    folder = wayland_desktop.state / "quorvix"
    folder.mkdir(parents=True)
    folder.chmod(0o775)
    h = wl(published=True)
    display = sources(h)[0]["id"]
    _share_once(h, display)
    assert folder.stat().st_mode & 0o777 == 0o700
    assert list(json.loads((folder / "screencast-restore.json").read_text())) == [display.split(":")[1]]
    # A prompt would fail now: the share goes on with the saved choice.
    wayland_desktop.choose("NO-SUCH-OUTPUT")
    _share_once(h, display)


@pytest.mark.parametrize("place", ["link at the temporary name", "leftover temporary file open to all",
                                   "folder a link to a shared folder"])
def test_the_saved_choice_is_never_written_through_a_link_or_left_open_to_others(
        wl, wayland_desktop, tmp_path, place):
    wayland_desktop.animated()
    folder = wayland_desktop.state / "quorvix"
    state_file = folder / "screencast-restore.json"
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    victim.chmod(0o644)
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    if place == "folder a link to a shared folder":
        folder.parent.mkdir(parents=True, exist_ok=True)
        folder.symlink_to(shared)
    else:
        folder.mkdir(mode=0o700, parents=True)
        tmp = folder / "screencast-restore.json.tmp"
        if place == "link at the temporary name":
            tmp.symlink_to(victim)
        else:
            tmp.write_text("{}")
            tmp.chmod(0o666)
    h = wl(published=True)
    display = sources(h)[0]["id"]
    _share_once(h, display)  # the share goes on whatever it finds there
    assert victim.read_text() == "precious\n" and victim.stat().st_mode & 0o777 == 0o644
    assert list(shared.iterdir()) == [], "written into a folder others may write to"
    if place != "folder a link to a shared folder":
        assert not state_file.is_symlink() and state_file.stat().st_mode & 0o777 == 0o600
        assert list(json.loads(state_file.read_text())) == [display.split(":")[1]]


def _loudest(h, after=0):
    return max((max(map(abs, e["pcm"])) for e in read_log(h.log)[after:] if e["call"] == "audio"), default=0)


def test_system_mix_hears_a_desktop_application_but_not_the_host_app(wl, wayland_desktop, tmp_path):
    # An application started from the desktop (by the compositor) plays a file; the host app (this
    # test, the helper's parent) plays a tone through a child of its own.
    wav = tmp_path / "tone.wav"
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<h", int(9830 * math.sin(2 * math.pi * 1000 * i / 48000)))
                               for i in range(48000 * 20)))
    wayland_desktop.animated()
    host_tone = Tone(wayland_desktop, 440)
    try:
        h = wl(published=True)
        h.send("start", {"sourceId": sources(h)[0]["id"], "audio": "system-mix", "publish": target(fps=5)})
        assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}
        time.sleep(2)
        # Pushed PCM is 16-bit stereo; a 0.3 sine peaks near 9830.
        assert _loudest(h) < 300, "the host app's own sound was captured"
        mark = len(read_log(h.log))
        wayland_desktop.swaymsg("exec", f"paplay {wav}")
        poll(lambda: _loudest(h, mark) > 3000, timeout=15)
        h.send("stop")
        assert h.wait_for("state", timeout=15)["d"] == {"state": "stopped"}
    finally:
        host_tone.close()


def _lab(desktop, *args):
    proc = subprocess.run([str(_bin_dir() / "quorvix-capture"), *args], env=desktop.full_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    lines = proc.stdout.decode().splitlines()
    for line in lines:
        protocol_check.event("capture", line)
    return proc.returncode, [json.loads(l) for l in lines]


def test_the_helpers_own_tone_is_heard_only_without_exclusion(wayland_desktop):
    code, lines = _lab(wayland_desktop, "--lab-echo", "off")
    assert code == 0, lines
    [event] = lines
    heard = event["d"]
    assert heard["exclusion"] is False and heard["samples"] > 0
    assert heard["tonePower"] > 100 * heard["controlPower"], heard
    code, lines = _lab(wayland_desktop, "--lab-echo", "on")
    assert code == 0, lines
    [event] = lines
    assert event["d"]["exclusion"] is True and event["d"]["samples"] > 0
    assert event["d"]["tonePower"] < heard["tonePower"] / 100, (event["d"], heard)

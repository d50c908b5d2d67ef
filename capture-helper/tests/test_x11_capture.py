"""The capture helper on a real X server (Xvfb) with real X clients and a real PulseAudio server
on a null sink: sources, thumbnails, captures, audio and the own-audio probe."""
import base64
import io
import json
import os
import subprocess
import time

import pytest
from PIL import Image

import protocol_check
from capture_harness import Tone, poll, read_log, share_target as target, _bin_dir

FAKEPUB = "quorvix-capture-fakepub"


@pytest.fixture
def native(helper, desktop, tmp_path):
    """Starts the helper on the test desktop (optionally with the recording publisher)."""
    def start(args=(), published=False, env=None, **kw):
        env = {**desktop.env, **(env or {})}
        if published:
            env["QUORVIX_FAKEPUB_LOG"] = str(tmp_path / "pub.log")
            env["QUORVIX_FAKEPUB_EVERY_FRAME"] = "1"
        h = helper(args, env=env, program=FAKEPUB if published else "quorvix-capture", **kw)
        h.log = tmp_path / "pub.log"
        return h
    return start


def decode(data_url):
    prefix = "data:image/jpeg;base64,"
    assert data_url.startswith(prefix)
    return Image.open(io.BytesIO(base64.b64decode(data_url[len(prefix):]))).convert("RGB")


def close_to(pixel, want, tol=12):
    return all(abs(a - b) <= tol for a, b in zip(pixel, want))


def luma(r, g, b):
    """Video-range BT.601 luma, as NV12 '420v' carries it."""
    return round(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)


def test_sources_list_real_windows_with_the_specified_filters(native, desktop):
    _, known = desktop.window("--title", "Known title", "--class", "KnownApp", "--pos", "100,100",
                              "--size", "300x200")
    xterm = desktop.spawn(["xterm", "-T", "Terminal for tests", "-geometry", "60x20+500+300"])
    _, tiny = desktop.window("--title", "Tiny", "--size", "63x200", "--pos", "900,100")
    _, untitled = desktop.window("--size", "200x200", "--pos", "900,400")
    _, hidden = desktop.window("--title", "Hidden", "--pos", "700,50")
    h = native()
    # The host app (the helper's parent, this test) owns a window too.
    _, host = desktop.window("--title", "Host app window", "--pid", str(os.getpid()), "--pos", "50,400")
    hider = desktop.clients[-2]
    desktop.command(hider, "unmap")

    def listed():
        h.send("listSources")
        entries = h.wait_for("sources")["d"]["sources"]
        return entries if any(e["title"] == "Terminal for tests" for e in entries) else None
    entries = poll(listed, timeout=15)
    by_id = {e["id"]: e for e in entries}

    assert entries[0]["id"].startswith("display:")
    assert entries[0]["title"] == "Display 1 (1280\u00d7720)"
    assert entries[0]["capabilities"] == {"audio": True, "applicationAudio": False,
                                         "excludesOwnOutput": True, "hdr": False}
    assert h.ready["d"]["capabilities"] == {"audio": True, "applicationAudio": True,
                                           "excludesOwnOutput": True, "hdr": False}
    known_entry = by_id[f"window:{known}"]
    assert known_entry["title"] == "Known title" and known_entry["appName"] == "KnownApp"
    assert known_entry["capabilities"]["applicationAudio"] is True
    terminal = next(e for e in entries if e["title"] == "Terminal for tests")
    assert terminal["kind"] == "window" and terminal["appName"] == "XTerm"
    for gone in (tiny, untitled, hidden, host):
        assert f"window:{gone}" not in by_id
    apps = {e["title"]: e for e in entries if e["kind"] == "application"}
    assert set(apps) == {"KnownApp", "XTerm"}
    assert apps["XTerm"]["id"] == f"app:{xterm.pid}"
    kinds = [e["kind"] for e in entries]
    assert kinds == sorted(kinds, key=["display", "window", "application"].index)


def test_a_window_too_thin_to_publish_is_not_offered(native, desktop):
    # Fitted into the largest box (1920x1080) a 30000x64 window would be 1920x4: the engine sends
    # nothing below 16 pixels on a side (and aborts below 4). 30000x300 fits to 1920x18.
    _, ticker = desktop.window("--title", "Ticker", "--size", "30000x64", "--pos", "0,0")
    _, banner = desktop.window("--title", "Banner", "--size", "30000x300", "--pos", "0,100")
    h = native(published=True)

    def listed():
        h.send("listSources")
        entries = h.wait_for("sources")["d"]["sources"]
        return entries if any(e["title"] == "Banner" for e in entries) else None
    ids = [e["id"] for e in poll(listed, timeout=15)]
    assert f"window:{ticker}" not in ids and f"window:{banner}" in ids
    h.send("start", {"sourceId": f"window:{ticker}", "publish": target()})
    assert h.next()["d"] == {"code": "not_found", "message": f"unknown capture source: window:{ticker}"}
    h.send("start", {"sourceId": f"window:{banner}", "publish": target(width=1280, height=720)})
    assert h.next()["d"] == {"code": "bad_request", "message": "the share box fits this source to 1280x12 pixels, "
                             "too small to publish: each side must be at least 16"}
    assert not _frames(h)
    h.send("start", {"sourceId": f"window:{banner}", "publish": target(width=1920, height=1080)})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    assert [(e["width"], e["height"]) for e in read_log(h.log) if e["call"] == "start"] == [(1920, 18)]
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}


def test_a_long_window_title_is_cut_to_1024_characters(native, desktop):
    # 120,000 characters; the cut falls between two three-byte characters.
    title = "\u20ac" + "a" * 1022 + "\u20ac\u20ac" + "a" * 118975
    _, win = desktop.window("--title", title, "--class", "LongTitles")
    h = native()

    def listed():
        h.send("listSources")
        entries = h.wait_for("sources")["d"]["sources"]
        return next((e for e in entries if e["id"] == f"window:{win}"), None)
    assert poll(listed, timeout=15)["title"] == "\u20ac" + "a" * 1022 + "\u20ac"


def test_thumbnails_show_the_display_and_each_windows_own_pixels(native, desktop):
    _, red = desktop.window("--title", "Red", "--color", "ff0000", "--pos", "100,100", "--size", "300x200")
    _, green = desktop.window("--title", "Green", "--color", "00ff00", "--pos", "640,360", "--size", "640x360")
    _, cover = desktop.window("--title", "Cover", "--color", "0000ff", "--pos", "200,150", "--size", "300x300")
    h = native()
    h.send("listSources")
    display = h.wait_for("sources")["d"]["sources"][0]["id"]
    h.send("getThumbnails", {"sourceIds": [f"window:{red}", display, f"window:{green}", "window:1"]})
    items = h.wait_for("thumbnails")["d"]["items"]
    assert [i["sourceId"] for i in items] == [f"window:{red}", display, f"window:{green}"]

    shot = decode(items[0]["thumbnail"])
    assert shot.size == (300, 200)
    assert close_to(shot.getpixel((4, 4)), (255, 255, 255)), "marker corner"
    # The blue window covers the red one's lower right; the thumbnail shows red all the same.
    for xy in ((50, 50), (150, 100), (250, 150), (290, 190)):
        assert close_to(shot.getpixel(xy), (255, 0, 0)), (xy, shot.getpixel(xy))

    screen = decode(items[1]["thumbnail"])
    assert screen.size == (320, 180)
    assert close_to(screen.getpixel((240, 140)), (0, 255, 0))  # green fills the lower right quarter
    assert close_to(screen.getpixel((35, 30)), (255, 0, 0))
    assert close_to(screen.getpixel((85, 70)), (0, 0, 255))

    big = decode(items[2]["thumbnail"])
    assert big.size == (320, 180)
    assert close_to(big.getpixel((160, 90)), (0, 255, 0))


def test_nothing_is_redirected_but_the_window_a_capture_reads_while_it_reads_it(native, desktop):
    red_proc, red = desktop.window("--title", "Red", "--color", "ff0000", "--pos", "100,100", "--size", "300x200")
    cover_proc, cover = desktop.window("--title", "Cover", "--color", "0000ff", "--pos", "200,150",
                                       "--size", "300x300")
    h = native(published=True)
    h.send("listSources")
    h.wait_for("sources")
    assert not desktop.redirected(red_proc) and not desktop.redirected(cover_proc)
    h.send("getThumbnails", {"sourceIds": [f"window:{red}", f"window:{cover}"]})
    items = h.wait_for("thumbnails")["d"]["items"]
    assert close_to(decode(items[0]["thumbnail"]).getpixel((250, 150)), (255, 0, 0)), "covered part"
    assert not desktop.redirected(red_proc) and not desktop.redirected(cover_proc)

    h.send("start", {"sourceId": f"window:{red}", "publish": target()})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    assert desktop.redirected(red_proc) and not desktop.redirected(cover_proc)
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}
    assert not desktop.redirected(red_proc)


def test_each_of_two_monitors_is_a_display_captured_alone(helper, make_desktop, tmp_path):
    desktop = make_desktop(two_monitors=True)
    desktop.window("--title", "Left", "--color", "ff0000", "--pos", "0,0", "--size", "640x480")
    desktop.window("--title", "Right", "--color", "00ff00", "--pos", "640,0", "--size", "800x600")
    h = helper(env=desktop.env)
    h.send("listSources")
    displays = [e for e in h.wait_for("sources")["d"]["sources"] if e["kind"] == "display"]
    assert [d["title"] for d in displays] == ["Display 1 (640\u00d7480)", "Display 2 (800\u00d7600)"]
    assert len({d["id"] for d in displays}) == 2

    for display, size, colour in zip(displays, [(640, 480), (800, 600)], [(255, 0, 0), (0, 255, 0)]):
        log = tmp_path / f"{display['id'].replace(':', '-')}.log"
        h = helper(env={**desktop.env, "QUORVIX_FAKEPUB_LOG": str(log)}, program=FAKEPUB)
        h.send("start", {"sourceId": display["id"], "publish": target()})
        assert h.wait_for("state")["d"] == {"state": "capturing"}
        frame = poll(lambda: [e for e in read_log(log) if e["call"] == "nv12"])[0]
        assert (frame["width"], frame["height"]) == size
        row = frame["luma"]
        assert all(abs(v - 235) <= 3 for v in row[0:14]), row[:16]  # the monitor's own window marker
        assert all(abs(v - luma(*colour)) <= 3 for v in row[20:80]), row[:80]
        h.send("stop")
        assert h.wait_for("state")["d"] == {"state": "stopped"}


def test_without_shared_memory_capture_still_works_and_says_nothing(helper, make_desktop, tmp_path):
    # A server without MIT-SHM, as a remote one is: plain image reads, and no warning from them.
    desktop = make_desktop(server_args=("-extension", "MIT-SHM"))
    desktop.window("--title", "Red", "--color", "ff0000", "--pos", "0,0", "--size", "320x240")
    log = tmp_path / "pub.log"
    h = helper(env={**desktop.env, "QUORVIX_FAKEPUB_LOG": str(log)}, program=FAKEPUB)
    h.send("listSources")
    display = h.wait_for("sources")["d"]["sources"][0]["id"]
    h.send("getThumbnails", {"sourceIds": [display]})
    [item] = h.wait_for("thumbnails")["d"]["items"]
    assert close_to(decode(item["thumbnail"]).getpixel((30, 20)), (255, 0, 0))
    h.send("start", {"sourceId": display, "publish": target()})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    frame = poll(lambda: [e for e in read_log(log) if e["call"] == "nv12"])[0]
    assert all(abs(v - luma(255, 0, 0)) <= 3 for v in frame["luma"][20:80]), frame["luma"]
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}
    assert h.close_input() == 0
    assert h.proc.stderr.read() == b""


def test_start_on_a_16_bit_screen_answers_an_error_naming_the_format(helper, make_desktop):
    desktop = make_desktop(screen="1280x720x16")
    _, win = desktop.window("--title", "Sixteen", "--pos", "50,50", "--size", "320x240")
    h = helper(env=desktop.env)
    for source in ("display", f"window:{win}"):
        if source == "display":
            h.send("listSources")
            source = h.wait_for("sources")["d"]["sources"][0]["id"]
        h.send("start", {"sourceId": source})
        event = h.wait_for("state")["d"]
        assert event["state"] == "error", event
        assert event["reason"].startswith("unsupported screen format: depth 16 at 16 bits per pixel"), event


def _frames(h):
    return [e for e in read_log(h.log) if e["call"] == "nv12"]


@pytest.mark.parametrize("kind", ["display", "window", "app"])
def test_start_delivers_frames_with_the_sources_pixels(native, desktop, kind):
    # Row 0 of the display: the source window's marker and colour, partly covered by another
    # application's window.
    proc, mine = desktop.window("--title", "Mine", "--color", "ff0000", "--pos", "0,0", "--size", "320x240")
    _, other = desktop.window("--title", "Other", "--color", "00ff00", "--pos", "40,0", "--size", "200x100")
    h = native(published=True)
    source = {"display": None, "window": f"window:{mine}", "app": f"app:{proc.pid}"}[kind]
    if source is None:
        h.send("listSources")
        source = h.wait_for("sources")["d"]["sources"][0]["id"]
    h.send("start", {"sourceId": source, "publish": target()})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    frame = poll(lambda: _frames(h))[0]
    row = frame["luma"]
    want_size = {"display": (1280, 720), "window": (320, 240), "app": (1280, 720)}[kind]
    assert (frame["width"], frame["height"]) == want_size
    assert all(abs(v - 235) <= 3 for v in row[0:14]), row[:16]  # white marker
    covered = luma(0, 255, 0) if kind == "display" else luma(255, 0, 0)
    assert all(abs(v - covered) <= 3 for v in row[60:80]), row[40:80]
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}


def test_a_static_screen_sends_idle_frames_until_it_changes(native, desktop):
    proc, win = desktop.window("--title", "Still", "--color", "808080", "--pos", "0,0", "--size", "200x200")
    h = native(published=True)
    h.send("start", {"sourceId": f"window:{win}", "publish": target(fps=30)})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    poll(lambda: _frames(h))
    # Nothing changes: the counters stop (a stats period with no frame), nothing is pushed.
    deadline = time.monotonic() + 15
    while h.wait_for("stats")["d"]["fps"] != 0:
        assert time.monotonic() < deadline, "frames kept coming from a static window"
    pushed = len(_frames(h))
    assert h.wait_for("stats")["d"]["fps"] == 0
    desktop.command(proc, "color ff8000")
    while h.wait_for("stats")["d"]["fps"] == 0:
        assert time.monotonic() < deadline + 10, "the change produced no frame"
    assert len(_frames(h)) >= pushed  # only the first three frames are logged in full




def test_a_still_picture_is_refined_then_kept_going_and_a_change_after_it_is_repeated_too(native, desktop):
    # After the share's first picture the encoder is given repeats to refine it, then the picture
    # once a second as it was, for as long as nothing changes (a viewer's decoder never waits long
    # enough to ask for a key frame). A change after that still spell is repeated like any other:
    # the encoder may skip its first push, and a lone push then reached the viewer seconds late.
    proc, win = desktop.window("--title", "Still", "--color", "808080", "--pos", "0,0", "--size", "200x200")
    grey, orange = luma(0x80, 0x80, 0x80), luma(0xff, 0x80, 0x00)
    h = native(published=True)
    h.send("start", {"sourceId": f"window:{win}", "publish": target(fps=30)})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    deadline = time.monotonic() + 15
    while [h.wait_for("stats")["d"]["fps"] for _ in range(2)] != [0, 0]:
        assert time.monotonic() < deadline, "frames kept coming from a still window"
    time.sleep(3.5)  # past the repeats
    mark = len(_frames(h))
    time.sleep(4)
    kept = [f for f in _frames(h)[mark:] if "mid" in f]
    assert 2 <= len(kept) <= 6, f"{len(kept)} pushes in 4 s of stillness"
    assert all(abs(f["mid"] - grey) <= 3 for f in kept), kept

    mark = len(_frames(h))
    desktop.command(proc, "color ff8000")
    poll(lambda: any(abs(f.get("mid", -99) - orange) <= 3 for f in _frames(h)[mark:]))
    time.sleep(2.5)
    after = [f["mid"] for f in _frames(h)[mark:] if "mid" in f]
    first = next(i for i, m in enumerate(after) if abs(m - orange) <= 3)
    assert all(abs(m - orange) <= 3 for m in after[first:]), after
    assert len(after) - first >= 10, f"the change was not repeated: {len(after) - first} pushes in 2.5 s"
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}


def dark_window_share(native, desktop, title):
    """A dark 200x200 window shared at 30 fps through the recording publisher: (window, helper)."""
    proc, win = desktop.window("--title", title, "--color", "202020", "--pos", "0,0", "--size", "200x200")
    h = native(published=True)
    h.send("start", {"sourceId": f"window:{win}", "publish": target(fps=30)})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    return proc, h


def test_after_a_change_no_push_shows_the_picture_before_it(native, desktop):
    # The refresh repeats a kept frame: after a change, every push (captured or repeated) shows
    # the new picture, never the one before.
    proc, h = dark_window_share(native, desktop, "Kept")
    dark, light = luma(0x20, 0x20, 0x20), luma(0xe0, 0xe0, 0xe0)
    for colour, want in (("e0e0e0", light), ("202020", dark), ("e0e0e0", light)):
        poll(lambda: len([f for f in _frames(h) if "mid" in f]) > 3)
        time.sleep(0.5)
        mark = len(_frames(h))
        desktop.command(proc, f"color {colour}")
        poll(lambda: any(abs(f.get("mid", -99) - want) <= 3 for f in _frames(h)[mark:]))
        time.sleep(1.5)  # repeats of the new picture follow
        mids = [f["mid"] for f in _frames(h)[mark:] if "mid" in f]
        # A repeat differs from the picture by a level or two of luma.
        first = next(i for i, m in enumerate(mids) if abs(m - want) <= 3)
        assert all(abs(m - want) <= 3 for m in mids[first:]), (colour, mids)
        assert len(mids) - first > 3, "the new picture was repeated"
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}


def test_a_repaint_drawn_in_steps_after_a_still_spell_is_pushed_whole(native, desktop):
    # X clients draw a repaint in several requests. Read at the first one, the change would be
    # pushed as the picture before it with a strip of the new one, and a viewer would be shown that
    # for a second or two (the engine codes it as a key frame and drops what follows until its
    # budget recovers). The first push that differs from the still picture is the whole new one.
    proc, h = dark_window_share(native, desktop, "Steps")
    dark, light = luma(0x20, 0x20, 0x20), luma(0xe0, 0xe0, 0xe0)
    for colour, was, want in (("e0e0e0", dark, light), ("202020", light, dark), ("e0e0e0", dark, light)):
        poll(lambda: len([f for f in _frames(h) if "mid" in f]) > 3)
        time.sleep(1.0)  # a still spell
        mark = len(_frames(h))
        desktop.command(proc, f"steps {colour} 8")
        poll(lambda: any(abs(f.get("mid", -99) - want) <= 3 for f in _frames(h)[mark:]))
        seen = [(f["top"], f["mid"]) for f in _frames(h)[mark:] if "top" in f]
        first = next(p for p in seen if max(abs(v - was) for v in p) > 3)
        assert all(abs(v - want) <= 3 for v in first), (colour, seen[:6])
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}


def test_a_tone_played_by_another_client_arrives_with_system_mix(native, desktop):
    tone = Tone(desktop, 1000)
    try:
        h = native(published=True)
        h.send("listSources")
        display = h.wait_for("sources")["d"]["sources"][0]["id"]
        h.send("start", {"sourceId": display, "audio": "system-mix", "publish": target(fps=5)})
        assert h.wait_for("state")["d"] == {"state": "capturing"}
        start = [e for e in read_log(h.log) if e["call"] == "start"]
        assert start and start[0].get("audio", True)
        # Pushed PCM is 16-bit stereo; a 0.3 sine peaks near 9830.
        poll(lambda: any(max(map(abs, e["pcm"])) > 3000
                         for e in read_log(h.log) if e["call"] == "audio"), timeout=15)
        h.send("stop")
        assert h.wait_for("state")["d"] == {"state": "stopped"}
    finally:
        tone.close()


def _lab(desktop, *args):
    proc = subprocess.run([str(_bin_dir() / "quorvix-capture"), *args], env={**os.environ, **desktop.env},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    lines = proc.stdout.decode().splitlines()
    for line in lines:
        protocol_check.event("capture", line)
    return proc.returncode, [json.loads(l) for l in lines]


def test_probe_hears_its_own_tone_unless_excluded(desktop):
    code, lines = _lab(desktop, "--lab-echo", "off")
    assert code == 0, lines
    [event] = lines
    assert event["t"] == "lab"
    d = event["d"]
    assert d["exclusion"] is False and d["toneHz"] == 18500.0
    assert d["samples"] > 0 and d["audioBuffers"] > 0
    assert d["tonePower"] > 100 * d["controlPower"], d
    [track] = d["audioTracks"]
    assert track == {"role": "system output", "excludesCurrentProcessAudio": False,
                     "outputType": "SCStreamOutputType.audio", "label": "QuorvixNull",
                     "uid": "quorvix_null", "outputStreams": 1, "inputStreams": 0,
                     "sampleRate": 48000.0, "channels": 2, "format": "float32", "interleaved": True}
    assert d["defaultInput"]["uid"] == "quorvix_null.monitor"
    assert d["defaultInput"]["inputStreams"] == 1

    code, lines = _lab(desktop, "--lab-echo", "on")
    assert code == 0, lines
    [event] = lines
    assert event["d"]["exclusion"] is True
    assert event["d"]["samples"] > 0
    assert event["d"]["tonePower"] < d["tonePower"] / 100, (event["d"], d)


def test_tone_mode_plays_and_exits_quietly(desktop):
    assert _lab(desktop, "--lab-tone", "0.3") == (0, [])


# Refused on Linux, the "forbidden" answer tells what helps on this desktop, not macOS's settings.
def test_without_an_x_server_forbidden_says_what_helps_here(helper):
    h = helper(env={"DISPLAY": ":4093"})
    h.send("listSources")
    event = h.next()
    assert event["t"] == "error" and event["d"]["code"] == "forbidden", event
    assert "X server" in event["d"]["message"] and "System Settings" not in event["d"]["message"]


# A window wider (or taller) than the screen, partly off it, is shared whole: the server refuses
# to read a window's own pixels beyond the screen's edge, and such a share said "capturing" while
# it sent nothing.
@pytest.mark.parametrize("size, pos, frame_size, far", [
    ("2000x300", "-100,50", (1920, 288), (1916, 144)),
    ("400x1000", "300,-50", (400, 1000), (200, 996)),
], ids=["wider", "taller"])
def test_a_window_larger_than_the_screen_is_shared_whole(native, desktop, tmp_path, size, pos,
                                                         frame_size, far):
    _, win = desktop.window("--title", "Large", "--color", "ff0000", "--pos", pos, "--size", size)
    frames = tmp_path / "frames"
    frames.mkdir()
    h = native(published=True, env={"QUORVIX_FAKEPUB_FRAMES": str(frames)})
    h.send("start", {"sourceId": f"window:{win}", "publish": target(width=1920, height=1080)})
    assert h.wait_for("state")["d"] == {"state": "capturing"}
    frame = poll(lambda: _frames(h), timeout=15)[0]
    assert (frame["width"], frame["height"]) == frame_size
    path = poll(lambda: sorted(frames.glob("frame-*.nv12")), timeout=15)[0]
    width, height = frame_size
    y_plane = poll(lambda: (lambda b: b if len(b) >= width * height else None)(path.read_bytes()))
    at = lambda x, y: y_plane[y * width + x]
    assert abs(at(2, 2) - 235) <= 3, at(2, 2)  # the window's white marker, off the screen's edge
    assert abs(at(*far) - luma(255, 0, 0)) <= 3, at(*far)  # its far side, off the other edge
    h.send("stop")
    assert h.wait_for("state")["d"] == {"state": "stopped"}

"""The capture helper on headless GNOME Shell and KWin (tests/e2e/desktops): screens and single
windows shared through the desktop's own portal and share dialog, in which a driver acts as the
user; what a real LiveKit viewer sees; the saved choice; a cancelled dialog and a dead portal."""
import json
import os
import signal
import time

import numpy
import pytest

import livekit_rig
from capture_harness import close_to, poll

pytestmark = pytest.mark.timeout(240)

IDENTITY = "quorvix-capture-desktop"
RED, GREEN, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (255, 255, 255), (0, 0, 0)
SHARE = {"width": 1280, "height": 720, "fps": 15, "maxBitrateKbps": 2500}


def sources(h):
    h.send("listSources")
    return h.wait_for("sources", timeout=20)["d"]["sources"]


def window_source(desktop, h, title):
    """The source a user picks for the window `title`: KDE lists it (KWin script), GNOME offers
    one entry for the window chosen in its own dialog."""
    found = sources(h)
    assert not [s for s in found if s["kind"] == "application"], found  # the portal shares no applications
    if desktop.kind == "kde":
        mine = [s for s in found if s["kind"] == "window" and s["title"] == title]
        assert len(mine) == 1 and "chosenBy" not in mine[0], found
    else:
        mine = [s for s in found if s["kind"] == "window"]
        assert len(mine) == 1 and mine[0]["chosenBy"] == "desktop", found
        assert mine[0]["capabilities"]["applicationAudio"] is False
    return mine[0]["id"]


def start(h, server, room, source, **extra):
    h.send("start", {"sourceId": source, "audio": "none", **extra,
                     "publish": {"url": server.url, "token": server.token(IDENTITY, room), "share": SHARE}})
    return h.wait_for("state", timeout=60)["d"]


def viewer_frame(sub, win, accept, seconds=40, keep=None, colors=("ff0000", "ff0101")):
    """A decoded frame that `accept`s, while the window repaints in turn in two `colors` hardly
    apart (frames come on damage only); the last one decoded goes to `keep` (a PNG path) when none
    does."""
    deadline = time.monotonic() + seconds
    colors = list(colors)
    while time.monotonic() < deadline:
        win.stdin.write(f"color {colors[0]}\n")
        win.stdin.flush()
        colors.reverse()
        time.sleep(0.3)
        for f in sub.latest_frames():
            if accept(f):
                return f
    if keep and sub.latest_frames():
        sub.save_png(keep, sub.latest_frames()[-1])
    return None


def only_the_window(f):
    """Red with the white mark top left, black bars at most: nothing of the desktop around it (a
    few samples may fall on the embedded pointer)."""
    w, h = f.width, f.height
    grid = [f.pixel(x * (w - 1) // 15, y * (h - 1) // 15) for x in range(16) for y in range(16)]
    other = [p for p in grid if not (close_to(p, RED, 60) or close_to(p, BLACK, 40) or close_to(p, WHITE, 60))]
    return close_to(f.pixel(w // 2, h // 2), RED, 40) and len(other) <= 3


def window_on_screen(f, color, scaled=False):
    """Where a whole-monitor frame shows the 400x300 test window in `color` (`scaled`: at any size
    from half of it, as GNOME's overview shows it), its white mark top left, and that colour nowhere
    else (a few pixels may be the embedded pointer): its top left."""
    if (f.width, f.height) != (1280, 720):
        return None
    px = numpy.frombuffer(f.rgba, numpy.uint8).reshape(f.height, f.width, 4)[..., :3].astype(int)
    mask = numpy.abs(px - numpy.array(color)).max(axis=2) <= 50
    rows, cols = numpy.nonzero(mask.sum(axis=1) > 100)[0], numpy.nonzero(mask.sum(axis=0) > 100)[0]
    if not len(rows) or not len(cols):
        return None
    x0, x1, y0, y1 = int(cols[0]), int(cols[-1]) + 1, int(rows[0]), int(rows[-1]) + 1
    inside = mask[y0:y1, x0:x1]
    w, h = x1 - x0, y1 - y0
    if scaled:
        if not 200 <= w <= 404 or abs(w / h - 4 / 3) > 0.04:
            return None
    elif abs(w - 400) > 4 or abs(h - 300) > 4:
        return None
    if inside.mean() < 0.95:
        return None
    if mask.sum() - inside.sum() > 300 or not close_to(tuple(px[y0 + 6, x0 + 6]), WHITE, 60):
        return None
    return x0, y0


def stopped(h, server, room):
    h.send("stop")
    assert h.wait_for("state", timeout=20)["d"] == {"state": "stopped"}
    assert livekit_rig.wait_until(lambda: server.participant(room, IDENTITY) is None, 15, 0.25)


def test_a_window_chosen_in_the_dialog_reaches_a_viewer_alone_and_is_shared_again_without_asking(
        helper, portal_desktop, livekit_server, room_name, make_subscriber, tmp_path):
    d = portal_desktop
    win = d.window("qv-red", "qv.red", "ff0000", "--size", "400x300")
    d.window("qv-green", "qv.green", "00ff00", "--size", "300x200")
    h = helper(env=d.full_env())
    source = window_source(d, h, "qv-red")

    user = d.user("window", "qv-red")
    assert start(h, livekit_server, room_name, source) == {"state": "capturing"}
    assert user.wait(timeout=30) == 0, user.stdout.read()
    video = livekit_server.published_track(room_name, IDENTITY)
    assert video is not None and video.source == "screen_share"
    sub = make_subscriber(room_name, IDENTITY)
    seen = viewer_frame(sub, win, only_the_window, keep=tmp_path / "last.png")
    assert seen is not None, f"{sub.video_frames} frames decoded, none of the window alone ({tmp_path})"
    sub.save_png(tmp_path / "viewer.png", seen)
    # The window's own size, never the monitor's: KDE streams the window; GNOME's monitor-sized
    # stream is cropped to where it says the window is.
    if d.kind == "kde":
        assert (seen.width, seen.height) == (400, 300), (seen.width, seen.height)
        assert close_to(seen.pixel(4, 4), WHITE, 60), seen.pixel(4, 4)
    else:  # 400x300 cut out of 1280x720, fitted into the monitor-sized share: bars left and right
        assert close_to(seen.pixel(80, 360), BLACK, 40) and close_to(seen.pixel(172, 10), WHITE, 60)
    sub.close()
    stopped(h, livekit_server, room_name)

    # The same window again: the saved choice, no dialog (the driver fails if one shows up).
    assert (d.state / "quorvix" / "screencast-restore.json").stat().st_mode & 0o777 == 0o600
    nobody = d.user("none", "6")
    assert start(h, livekit_server, room_name, source) == {"state": "capturing"}
    assert nobody.wait(timeout=30) == 0, nobody.stdout.read()
    sub = make_subscriber(room_name, IDENTITY)
    assert viewer_frame(sub, win, only_the_window) is not None
    sub.close()
    stopped(h, livekit_server, room_name)

    # Asked to choose again: the dialog comes back although a choice is kept.
    user = d.user("window", "qv-red")
    assert start(h, livekit_server, room_name, source, chooseAgain=True) == {"state": "capturing"}
    assert user.wait(timeout=30) == 0, user.stdout.read()
    stopped(h, livekit_server, room_name)


def test_a_user_who_looks_at_the_dialog_longer_than_the_start_bound_still_shares(
        helper, portal_desktop, livekit_server, room_name, make_subscriber):
    d = portal_desktop
    win = d.window("qv-red", "qv.red", "ff0000", "--size", "400x300")
    h = helper(env=d.full_env())
    source = window_source(d, h, "qv-red")
    user = d.user("window", "qv-red", "--think", "12")  # longer than the helper's 10 s start bound
    assert start(h, livekit_server, room_name, source) == {"state": "capturing"}
    assert h.dialogs == [True, False]  # the host app heard that the dialog asked, then was answered
    assert user.wait(timeout=30) == 0, user.stdout.read()
    sub = make_subscriber(room_name, IDENTITY)
    assert viewer_frame(sub, win, only_the_window) is not None
    sub.close()
    stopped(h, livekit_server, room_name)


def test_a_cancelled_dialog_and_a_dead_portal_end_in_clear_errors_and_the_helper_answers(
        helper, portal_desktop, livekit_server, room_name):
    d = portal_desktop
    d.window("qv-red", "qv.red", "ff0000", "--size", "400x300")
    h = helper(env=d.full_env())
    source = window_source(d, h, "qv-red")
    user = d.user("cancel")
    assert start(h, livekit_server, room_name, source) == {
        "state": "error", "reason": "the share was cancelled in the desktop's dialog"}
    assert user.wait(timeout=30) == 0
    assert sources(h)
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)

    d.freeze_portal_backend()  # a backend that never answers: the start gives up on its own
    state = start(h, livekit_server, room_name, source)
    assert state == {"state": "error", "reason": "the capture did not start in time"}, state
    assert sources(h)

    d.kill_portal_backend()
    t0 = time.monotonic()
    state = start(h, livekit_server, room_name, source)
    assert state["state"] == "error" and "portal" in state["reason"], state
    assert time.monotonic() - t0 < 30
    assert sources(h)
    h.send("listSources")  # still one answer per command
    assert h.wait_for("sources", timeout=20)


def test_a_screen_chosen_in_the_dialog_reaches_a_viewer_with_its_sound_at_its_real_size(
        helper, screen_desktop, livekit_server, room_name, make_subscriber, tmp_path):
    d = screen_desktop
    win = d.window("qv-red", "qv.red", "ff0000", "--size", "400x300")
    h = helper(env=d.full_env())
    displays = [s for s in sources(h) if s["kind"] == "display"]
    assert [s["title"] for s in displays] == ["Display 1 (1280\u00d7720)"], displays
    user = d.user("screen")
    assert start(h, livekit_server, room_name, displays[0]["id"], audio="system-mix") == {"state": "capturing"}
    assert user.wait(timeout=30) == 0, user.stdout.read()
    assert livekit_server.published_track(room_name, IDENTITY, "screen_share_audio") is not None
    sub = make_subscriber(room_name, IDENTITY)

    scaled = d.kind == "gnome"  # headless GNOME Shell starts in its overview
    seen = viewer_frame(sub, win, lambda f: window_on_screen(f, RED, scaled), keep=tmp_path / "last.png")
    assert seen is not None, f"{sub.video_frames} frames decoded, none of the screen ({tmp_path})"
    sub.save_png(tmp_path / "viewer.png", seen)
    # Live: the window turns green where it was red (GNOME's overview may still move it).
    at = window_on_screen(seen, RED, scaled)

    def turned_green(f):
        now = window_on_screen(f, GREEN, scaled)
        return now is not None and (scaled or now == at)
    seen = viewer_frame(sub, win, turned_green, keep=tmp_path / "last.png", colors=("00ff00", "01ff01"))
    assert seen is not None, f"no frame of the window turned green (red at {at}; {tmp_path})"
    stopped(h, livekit_server, room_name)


def test_closing_the_shared_window_ends_the_capture(helper, portal_desktop, livekit_server, room_name):
    d = portal_desktop
    win = d.window("qv-red", "qv.red", "ff0000", "--size", "400x300")
    h = helper(env=d.full_env())
    source = window_source(d, h, "qv-red")
    user = d.user("window", "qv-red")
    assert start(h, livekit_server, room_name, source) == {"state": "capturing"}
    assert user.wait(timeout=30) == 0
    win.stdin.close()  # the test window ends at end of input
    win.wait(timeout=10)
    state = h.wait_for("state", timeout=30)["d"]
    assert state["state"] == "error" and "ended" in state["reason"], state
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)
    assert sources(h)


def test_kde_another_window_than_the_one_asked_for_is_refused(helper, kde_desktop, livekit_server, room_name):
    d = kde_desktop
    d.window("qv-red", "qv.red", "ff0000", "--size", "400x300")
    d.window("qv-green", "qv.green", "00ff00", "--size", "300x200")
    h = helper(env=d.full_env())
    source = window_source(d, h, "qv-red")
    user = d.user("window", "qv-green")  # the user picks another window in the dialog
    assert start(h, livekit_server, room_name, source) == {
        "state": "error", "reason": "the desktop shared another window than the one chosen"}
    assert user.wait(timeout=30) == 0
    # The helper has left before it answers; the server lists the participant until it has
    # handled the leave, which on a loaded machine can take a moment.
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)
    # Nothing of it is kept: the next share of that window asks again.
    user = d.user("window", "qv-red")
    assert start(h, livekit_server, room_name, source) == {"state": "capturing"}
    assert user.wait(timeout=30) == 0


def test_kde_a_window_whose_first_picture_comes_late_is_still_checked_before_its_choice_is_kept(
        helper, kde_desktop, livekit_server, room_name):
    d = kde_desktop
    d.window("qv-red", "qv.red", "ff0000", "--size", "400x300")
    d.window("qv-green", "qv.green", "00ff00", "--size", "300x200")
    h = helper(env=d.full_env())
    source = window_source(d, h, "qv-red")
    saved = d.state / "quorvix" / "screencast-restore.json"

    def late_first_picture(pick):
        """A start whose first picture comes some 4.5 s after the dialog was answered: KWin, which
        records it, is held still from the dialog's answer on."""
        user = d.user("window", pick)
        h.send("start", {"sourceId": source, "audio": "none",
                         "publish": {"url": livekit_server.url, "token": livekit_server.token(IDENTITY, room_name),
                                     "share": SHARE}})
        h.wait_for("dialog", timeout=60, where=lambda e: e["d"]["shown"] is False)
        os.kill(d.pid_of("kwin"), signal.SIGSTOP)
        try:
            time.sleep(4.5)
        finally:
            os.kill(d.pid_of("kwin"), signal.SIGCONT)
        assert user.wait(timeout=30) == 0, user.stdout.read()
        return h.wait_for("state", timeout=60)["d"]

    assert late_first_picture("qv-green") == {
        "state": "error", "reason": "the desktop shared another window than the one chosen"}
    assert not saved.exists() or source not in json.loads(saved.read_text())
    assert livekit_rig.wait_until(lambda: livekit_server.participant(room_name, IDENTITY) is None, 15, 0.25)
    # The window asked for, as late: shared, and its choice kept.
    assert late_first_picture("qv-red") == {"state": "capturing"}
    assert source in json.loads(saved.read_text())
    stopped(h, livekit_server, room_name)


def test_kde_an_x11_window_through_xwayland_is_listed_and_shared_without_kwins_title_bar(
        helper, kde_desktop, livekit_server, room_name, make_subscriber, tmp_path):
    d = kde_desktop
    win = d.x11_window("--title", "qv-x11", "--class", "QvX11", "--color", "ff0000")
    h = helper(env=d.full_env())
    source = window_source(d, h, "qv-x11")
    user = d.user("window", "qv-x11")
    assert start(h, livekit_server, room_name, source) == {"state": "capturing"}
    assert user.wait(timeout=30) == 0, user.stdout.read()
    sub = make_subscriber(room_name, IDENTITY)
    seen = viewer_frame(sub, win, only_the_window, keep=tmp_path / "last.png")
    assert seen is not None, f"{sub.video_frames} frames decoded, none of the window alone ({tmp_path})"
    stopped(h, livekit_server, room_name)

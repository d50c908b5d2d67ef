#!/usr/bin/python3
"""Acts as the user in the desktop's screen-share dialog (xdg-desktop-portal-gnome's GTK 4 dialog,
xdg-desktop-portal-kde's QML dialog), reading it through the accessibility bus. Runs with the
system Python (pyatspi), inside the test desktop's environment.

  dialog_driver.py gnome|kde window TITLE   pick the window titled TITLE, then Share
  dialog_driver.py gnome|kde screen         pick the (first) screen, then Share
  dialog_driver.py gnome|kde cancel         press Cancel
  dialog_driver.py gnome|kde none SECONDS   do nothing; exit 1 if a dialog showed up meanwhile
  ... --think SECONDS                       (window, screen, cancel) look at the dialog this long first

KDE: the window and screen cards have no accessibility action, so the card is clicked with
KWin's fake input (kwin_fake_input, from the build: KWIN_FAKE_INPUT). Qt reports a card's extents within
its own window; the dialog's position on the desktop comes from a KWin script that prints the
window list into KWin's log (KWIN_LOG). Pressing Share right after the click once crashed the
portal backend: the driver waits a second in between.
Prints one line of what it did; exit 0 when done, 1 when it could not."""
import json
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

APPS = {"gnome": "xdg-desktop-portal-gnome", "kde": "xdg-desktop-portal-kde"}


def find(acc, pred):
    try:
        if pred(acc):
            return acc
        for child in acc:
            found = find(child, pred)
            if found is not None:
                return found
    except Exception:  # a node that went away while walking
        return None
    return None


def dialog_app(kind):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app.name == APPS[kind] and app.childCount > 0:
                return app
        except Exception:
            continue
    return None


def do(acc, *names):
    act = acc.queryAction()
    for i in range(act.nActions):
        if act.getName(i).lower() in names:
            return act.doAction(i)
    raise SystemExit("no action %s on %r" % (names, acc.name))


def wait(what, fn, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = fn()
        if got:
            return got
        time.sleep(0.2)
    raise SystemExit("not found within %d s: %s" % (seconds, what))


def button(app, *names):
    return find(app, lambda a: a.getRoleName() == "push button" and any(a.name.endswith(n) for n in names))


def gnome_item(app, title):
    if title is None:  # a screen: the first row of the "Entire Screen" page (rows name the monitor's vendor)
        page = find(app, lambda a: a.getRoleName() == "panel" and a.name == "Entire Screen")
        return find(page, lambda a: a.getRoleName() == "list item") if page is not None else None
    return find(app, lambda a: a.getRoleName() == "list item" and a.name == title)


def gnome_pick(app, title):
    item = wait("row %r" % title, lambda: gnome_item(dialog_app("gnome") or app, title))
    item.parent.querySelection().selectChild(item.getIndexInParent())
    time.sleep(0.2)
    do(wait("Share button", lambda: button(app, "Share")), "click")


def kwin_windows():
    """KWin's windows as dicts (class, caption, x, y, w, h), through a script printing into its log."""
    log = os.environ["KWIN_LOG"]
    script = tempfile.NamedTemporaryFile("w", suffix=".js", delete=False)
    script.write('var cs = workspace.clientList(); for (var i = 0; i < cs.length; i++) { var c = cs[i];'
                 ' var g = c.bufferGeometry; print("QVWIN " + JSON.stringify({cls: c.resourceClass.toString(),'
                 ' caption: c.caption, x: g.x, y: g.y, w: g.width, h: g.height})); }')
    script.close()

    def call(method, *args):
        subprocess.run(["gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                        "org.kde.kwin.Scripting." + method, *args], capture_output=True, check=True, timeout=10)
    start = os.path.getsize(log)
    call("loadScript", script.name, "qv-driver")
    call("start")
    time.sleep(0.3)
    call("unloadScript", "qv-driver")
    os.unlink(script.name)
    with open(log, errors="replace") as f:
        f.seek(start)
        return [json.loads(line.split("QVWIN ", 1)[1]) for line in f if "QVWIN " in line]


def kde_card(app, title):
    if title is None:  # a screen card: the first one that is not the offer to make a virtual output
        def screen(a):
            if a.getRoleName() != "list item":
                return False
            names = [c.name for c in a if c.getRoleName() == "label"]
            return not any("Virtual" in n or "Region" in n for n in names)
        return find(app, screen)
    lab = find(app, lambda a: a.getRoleName() == "label" and a.name == title and a.parent is not None
               and a.parent.getRoleName() == "list item")
    return lab.parent if lab is not None else None


def kde_pick(app, title):
    card = wait("card %r" % title, lambda: kde_card(dialog_app("kde") or app, title))
    dlg = [w for w in kwin_windows() if w["cls"] == "org.freedesktop.impl.portal.desktop.kde"]
    if not dlg:
        raise SystemExit("KWin does not show the dialog")
    e = card.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    x, y = dlg[0]["x"] + e.x + e.width // 2, dlg[0]["y"] + e.y + e.height // 2
    subprocess.run([os.environ["KWIN_FAKE_INPUT"], "click", str(x), str(y)], check=True, timeout=10)
    wait("card checked", lambda: card.getState().contains(pyatspi.STATE_CHECKED), 5)
    time.sleep(1)
    do(wait("Share button", lambda: button(app, "Share")), "press", "click")


def main():
    argv = sys.argv[1:]
    think = 0.0
    if "--think" in argv:
        i = argv.index("--think")
        think = float(argv[i + 1])
        del argv[i:i + 2]
    sys.argv[1:] = argv
    kind, action = sys.argv[1], sys.argv[2]
    if action == "none":
        end = time.monotonic() + float(sys.argv[3])
        while time.monotonic() < end:
            app = dialog_app(kind)
            if app is not None and button(app, "Share") is not None:
                print("a dialog was shown")
                return 1
            time.sleep(0.2)
        print("no dialog")
        return 0
    app = wait("the share dialog", lambda: dialog_app(kind) if dialog_app(kind) and button(dialog_app(kind), "Share")
               else None)
    time.sleep(think)  # a person reading the list before choosing
    if action == "cancel":
        do(button(app, "Cancel"), "click", "press")
    elif action in ("window", "screen"):
        title = sys.argv[3] if action == "window" else None
        (gnome_pick if kind == "gnome" else kde_pick)(app, title)
    else:
        raise SystemExit("unknown action " + action)
    print("done", action, *sys.argv[3:])
    return 0


if __name__ == "__main__":
    sys.exit(main())

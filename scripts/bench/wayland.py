"""Measures 1080p30 display capture: the wayland backend on the headless sway, GNOME Shell and KWin
desktops against the x11 backend on Xvfb (see bench-wayland.sh)."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench.cpu import HZ, ticks as cpu_ticks  # noqa: E402  (and the test rigs on the path)
from capture_harness import Helper, _bin_dir  # noqa: E402
from desktop_rig import PortalDesktop  # noqa: E402
from wayland_rig import WaylandDesktop  # noqa: E402
from x11_harness import _start_server  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
SHARE = {"url": "ws://127.0.0.1:7880", "token": "bench",
         "share": {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 4000}}


def ticks(pid):
    """A desktop process that has gone counts as nothing."""
    try:
        return cpu_ticks(pid)
    except (OSError, IndexError):
        return 0


def session_pids(sid):
    """Processes of one session (the test desktop runs in one of its own), by command name."""
    found = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            comm, rest = stat.read_text().rsplit(")", 1)
        except OSError:
            continue
        if int(rest.split()[3]) == sid:
            found.setdefault(comm.split("(", 1)[1], []).append(int(stat.parent.name))
    return found


def measure(env, desktop_pids, user=None):
    log = tempfile.mktemp(suffix=".log")
    h = Helper(env={**env, "QUORVIX_FAKEPUB_LOG": log}, program="quorvix-capture-fakepub")
    assert h.next()["t"] == "ready"
    h.send("listSources")
    display = h.wait_for("sources", timeout=15)["d"]["sources"][0]["id"]
    chooser = user() if user else None  # acts in the desktop's share dialog
    h.send("start", {"sourceId": display, "publish": SHARE})
    assert h.wait_for("state", timeout=30)["d"] == {"state": "capturing"}
    if chooser:
        assert chooser.wait(timeout=30) == 0
    for _ in range(4):  # settle for two seconds
        h.wait_for("stats", timeout=5)
    pids = {"helper": [h.proc.pid], **desktop_pids}
    before = {k: sum(ticks(p) for p in v) for k, v in pids.items()}
    t0 = time.monotonic()
    fps = []
    while time.monotonic() - t0 < SECONDS:
        fps.append(h.wait_for("stats", timeout=5)["d"]["fps"])
    wall = time.monotonic() - t0
    after = {k: sum(ticks(p) for p in v) for k, v in pids.items()}
    h.send("stop")
    h.wait_for("state", timeout=15)
    h.close_input()
    h.stop()
    os.unlink(log)
    cpu = {k: round((after[k] - before[k]) * 100 / HZ / wall, 1) for k in pids}
    return sum(fps) / len(fps), cpu


def wayland():
    desktop = WaylandDesktop()
    try:
        desktop.window("Anim", "qv-anim", "336699", "--animate-ms", "33")  # tiled: the whole output
        names = session_pids(int((desktop.base / "stack.sid").read_text()))
        wanted = {k: v for k, v in names.items() if k in ("sway", "Xwayland", "xdg-desktop-por", "pipewire")}
        fps, cpu = measure(desktop.full_env(), wanted)
    finally:
        desktop.close()
    return fps, cpu


def portal_desktop(kind, processes):
    def run():
        try:
            desktop = PortalDesktop(kind, size="1920x1080")
        except BaseException as e:  # pytest's skip: the desktop cannot start here
            print(f"{kind}: not measured: {e}")
            return None
        try:
            desktop.window("Anim", "qv-anim", "336699", "--size", "640x480", "--animate-ms", "33")
            names = session_pids(int((desktop.base / "stack.sid").read_text()))
            wanted = {k: v for k, v in names.items() if k in processes}
            return measure(desktop.full_env(), wanted, user=lambda: desktop.user("screen"))
        finally:
            desktop.close()
    return run


def x11():
    xvfb, display = _start_server(["Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"])
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env["DISPLAY"] = display
    anim = subprocess.Popen([str(_bin_dir() / "x11_capture_bench"), "animate", str(int(SECONDS * 3 + 20))], env=env)
    try:
        time.sleep(1)
        return measure(env, {"Xvfb": [xvfb.pid]})
    finally:
        anim.terminate()
        anim.wait()
        xvfb.terminate()
        xvfb.wait()


RUNS = (("wayland (sway headless, portal, PipeWire)", wayland),
        ("wayland (GNOME Shell 43 headless, portal, PipeWire)",
         portal_desktop("gnome", ("gnome-shell", "xdg-desktop-por", "pipewire"))),
        ("wayland (KWin 5.27 headless, portal, PipeWire)",
         portal_desktop("kde", ("kwin_wayland", "xdg-desktop-por", "pipewire"))),
        ("x11 (Xvfb)", x11))
for name, run in RUNS:
    if len(sys.argv) > 2 and sys.argv[2] not in name:
        continue
    result = run()
    if result is None:
        continue
    fps, cpu = result
    total = sum(cpu.values())
    print(f"{name}: 1920x1080 @30 -> NV12: fps {fps:.1f}; cpu % " +
          ", ".join(f"{k} {v}" for k, v in cpu.items()) + f"; total {total:.1f}")

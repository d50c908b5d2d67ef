"""A private headless Wayland desktop (tests/e2e/wayland/up.sh) and the clients started on it:
the desktop the wayland tests capture. The fixture `wayland_desktop` brings one up per test and
always takes it down."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading

import pytest

from livekit_rig import stop_processes

HERE = pathlib.Path(__file__).resolve().parent / "wayland"


def _bin_dir() -> pathlib.Path:
    root = pathlib.Path(__file__).resolve().parents[2]
    return pathlib.Path(os.environ.get("QUORVIX_BUILD", root / "build")) / "bin"


def _readline(proc, seconds):
    result = []
    t = threading.Thread(target=lambda: result.append(proc.stdout.readline()), daemon=True)
    t.start()
    t.join(seconds)
    assert result and result[0], "no answer from the test client"
    return result[0].strip()


class TestClients:
    """What every test desktop gives its clients: an environment with the desktop's own variables
    in place of the caller's, and Wayland test windows. Subclasses set `env` and `clients`."""

    def full_env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "PULSE_SERVER", "QUORVIX_PLATFORM", "QUORVIX_SHORTCUTS_TAP", "SWAYSOCK")}
        env.update(self.env)
        env.update(extra)
        return env

    def window(self, title, app_id, color, *args):
        """A Wayland test window (one colour, a white 16x16 mark top left); its process."""
        proc = subprocess.Popen([str(_bin_dir() / "wl_testwin"), "--title", title, "--app-id", app_id,
                                 "--color", color, *args], env=self.full_env(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.clients.append(proc)
        assert _readline(proc, 10).startswith("ready"), "the Wayland test window did not come up"
        return proc


class WaylandDesktop(TestClients):
    """sway (headless, 1920x1080 output HEADLESS-1, Xwayland), PipeWire with its Pulse server, the
    ScreenCast portal whose output chooser the test controls; `env` reaches all of it."""

    def __init__(self):
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="quorvix-wl-"))
        self.clients = []
        up = subprocess.run([str(HERE / "up.sh"), str(self.base), str(_bin_dir())],
                            capture_output=True, text=True, timeout=60)
        if up.returncode != 0:
            self.close()
            raise RuntimeError("the Wayland test desktop did not start: " + up.stderr[-2000:])
        self.env = {}
        for line in (self.base / "env.sh").read_text().splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            self.env[key] = value
        self.xdisplay = self.env.pop("XWAYLAND_DISPLAY")
        self.runtime = pathlib.Path(self.env["XDG_RUNTIME_DIR"])
        self.state = pathlib.Path(self.env["XDG_STATE_HOME"])

    def animated(self):
        """A small floating window in the lower right corner that repaints every 33 ms: the portal
        here sends frames only when the screen changes."""
        proc = self.window("Anim", "qv-anim", "0000ff", "--animate-ms", "33")
        self.swaymsg('[app_id="qv-anim"] floating enable, resize set 64 64, move position 1856 1016')
        return proc

    def x11_window(self, *args):
        """An X11 test window through Xwayland; (process, X window id)."""
        proc = subprocess.Popen([str(_bin_dir() / "x11_testwin"), *args],
                                env=self.full_env(DISPLAY=self.xdisplay),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.clients.append(proc)
        line = _readline(proc, 20)  # the first X client starts Xwayland
        assert line.startswith("ready "), line
        return proc, int(line.split()[1])

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, env=self.full_env(), **kw)
        self.clients.append(proc)
        return proc

    def swaymsg(self, *args):
        out = subprocess.run(["swaymsg", *args], env=self.full_env(), capture_output=True, text=True,
                             timeout=10)
        assert out.returncode == 0, out.stdout + out.stderr
        return out.stdout

    def tree_windows(self):
        """The compositor's windows as (app id or X11 class, title, pid, rect) tuples."""
        found = []

        def walk(node):
            if node.get("pid"):
                props = node.get("window_properties") or {}
                found.append((node.get("app_id") or props.get("class"), node.get("name"), node["pid"],
                              node["rect"]))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.swaymsg("-t", "get_tree")))
        return found

    def choose(self, output):
        """The output the portal's chooser picks at the next share that asks."""
        (self.runtime / "chooser-output").write_text(output + "\n")

    def portal_log(self):
        return (self.base / "logs" / "xdpw.log").read_text(errors="replace")

    def screenshot(self, path):
        """The whole output as PNG, read straight from the compositor (not through the portal)."""
        subprocess.run(["grim", str(path)], env=self.full_env(), check=True, timeout=20)
        return path

    def close(self):
        stop_processes(self.clients)
        subprocess.run([str(HERE / "down.sh"), str(self.base)], timeout=120)
        if os.environ.get("QUORVIX_KEEP_WAYLAND_LOGS") != "1":
            shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def wayland_desktop():
    d = WaylandDesktop()
    try:
        yield d
    finally:
        d.close()

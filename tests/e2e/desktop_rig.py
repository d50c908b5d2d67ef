"""Private headless GNOME Shell and KWin desktops (tests/e2e/desktops/up.sh) with the desktop's
own portal and share dialog, and a driver that acts as the user in that dialog. The fixtures
`gnome_desktop`, `kde_desktop` and `portal_desktop` (both, one test each) bring one up per test
and always take it down (`screen_desktop`: the same, KDE's screen recorded through a test shim);
a desktop that cannot start skips the test, saying why. `kwin_standin`
starts a stand-in KWin with a hostile client beside it on a private session bus."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from livekit_rig import stop_processes
from wayland_rig import TestClients, _bin_dir, _readline

HERE = pathlib.Path(__file__).resolve().parent / "desktops"
DOWN = pathlib.Path(__file__).resolve().parent / "wayland" / "down.sh"
NEEDS = {"gnome": ["/usr/bin/gnome-shell", "/usr/libexec/xdg-desktop-portal-gnome"],
         "kde": ["/usr/bin/kwin_wayland", "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"]}


class PortalDesktop(TestClients):
    """One desktop (`kind` "gnome" or "kde") on a virtual monitor (1280x720 unless asked), PipeWire with its Pulse
    server, xdg-desktop-portal with the desktop's backend; `env` reaches all of it."""

    def __init__(self, kind, size="1280x720", screen_frames=False):
        self.kind = kind
        self.clients = []
        missing = [p for p in NEEDS[kind] + ["/usr/bin/python3"] if not os.path.exists(p)]
        # Headless KWin records its screen only through the test shim (desktops/kwin_output_shim.cpp).
        shim = _bin_dir() / "kwin_output_shim.so"
        if screen_frames and kind == "kde" and not shim.exists():
            missing.append(f"{shim} (built where qtbase5-dev is installed)")
        if missing:
            pytest.skip(f"the {kind} test desktop cannot start: {', '.join(missing)} missing "
                        "(scripts/deps/apt/desktops.txt)")
        self.base = pathlib.Path(tempfile.mkdtemp(prefix=f"quorvix-{kind}-"))
        env = {**os.environ, "QV_DESKTOP_SIZE": size}
        if screen_frames and kind == "kde":
            env["QV_KWIN_OUTPUT_SHIM"] = str(shim)
        up = subprocess.run([str(HERE / "up.sh"), kind, str(self.base)], capture_output=True, text=True,
                            timeout=120, env=env)
        if up.returncode != 0:
            self.close()
            pytest.skip(f"the {kind} test desktop did not start: {up.stderr[-1500:]}")
        self.env = {}
        for line in (self.base / "env.sh").read_text().splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            self.env[key] = value
        self.runtime = pathlib.Path(self.env["XDG_RUNTIME_DIR"])
        self.state = pathlib.Path(self.env["XDG_STATE_HOME"])

    def x11_window(self, *args):
        """An X11 test window through the desktop's Xwayland (KDE: started with KWin); its process."""
        display = None
        for _ in range(100):
            for pid in subprocess.run(["pgrep", "-s", (self.base / "stack.sid").read_text().strip(), "Xwayland"],
                                      capture_output=True, text=True).stdout.split():
                argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                display = next((a.decode() for a in argv if a.startswith(b":")), None)
            if display:
                break
            time.sleep(0.1)
        assert display, "no Xwayland on this desktop"
        proc = subprocess.Popen([str(_bin_dir() / "x11_testwin"), *args], env=self.full_env(DISPLAY=display),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.clients.append(proc)
        assert _readline(proc, 20).startswith("ready "), "the X11 test window did not come up"
        return proc

    def user(self, action, *args):
        """The dialog driver acting as the user (dialog_driver.py: window TITLE, screen, cancel,
        none SECONDS; "--think", SECONDS to look at the dialog that long first), started now and
        left to wait for the dialog; `.wait()` for its answer."""
        proc = subprocess.Popen(["/usr/bin/python3", str(HERE / "dialog_driver.py"), self.kind, action, *args],
                                env=self.full_env(KWIN_LOG=str(self.base / "logs" / "kwin.log"),
                                                  KWIN_FAKE_INPUT=str(_bin_dir() / "kwin_fake_input")),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.clients.append(proc)
        return proc

    def pid_of(self, name):
        for line in (self.base / "stack.pids").read_text().splitlines():
            key, _, pid = line.partition("=")
            if key == name:
                return int(pid)
        raise KeyError(name)

    def freeze_portal_backend(self):
        """Stops the desktop's portal backend (SIGSTOP): it stays on the bus and answers nothing."""
        os.kill(self.pid_of("portal-backend"), signal.SIGSTOP)

    def kill_portal_backend(self):
        """Ends the desktop's portal backend (xdg-desktop-portal-gnome / -kde) at once."""
        os.kill(self.pid_of("portal-backend"), signal.SIGKILL)

    def log(self, name):
        return (self.base / "logs" / f"{name}.log").read_text(errors="replace")

    def close(self):
        stop_processes(self.clients)
        subprocess.run([str(DOWN), str(self.base)], timeout=120)
        if os.environ.get("QUORVIX_KEEP_WAYLAND_LOGS") != "1":
            shutil.rmtree(self.base, ignore_errors=True)


def _desktop(kind, **kw):
    d = PortalDesktop(kind, **kw)
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def gnome_desktop():
    yield from _desktop("gnome")


@pytest.fixture
def kde_desktop():
    yield from _desktop("kde")


@pytest.fixture(params=["gnome", "kde"])
def portal_desktop(request):
    yield from _desktop(request.param)


@pytest.fixture(params=["gnome", "kde"])
def screen_desktop(request):
    """portal_desktop whose screen is recorded on both desktops (KDE: KWin with the test shim)."""
    yield from _desktop(request.param, screen_frames=True)


class StandInKWin:
    """A private session bus (`address`) with desktops/kwin_standin.py on it: a stand-in KWin
    that reports `windows` (entries as our KWin script makes them) after the `scenario`'s other
    report. `reports()` are its lines about each report made so far."""

    def __init__(self, scenario, windows):
        self.procs = []
        self.lines = []
        if not os.path.exists("/usr/bin/python3") or subprocess.run(
                ["/usr/bin/python3", "-c", "import dbus, gi"], capture_output=True).returncode != 0:
            pytest.skip("the stand-in KWin needs python3-dbus and python3-gi (scripts/deps/apt/desktops.txt)")
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvix-kwin-bus-"))
        self.address = f"unix:path={self.dir}/bus"
        # No service activation: a call to a name nobody owns must not start the machine's portal.
        (self.dir / "bus.conf").write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            f'<busconfig><type>session</type><listen>{self.address}</listen><auth>EXTERNAL</auth>'
            '<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/>'
            '<allow own="*"/></policy></busconfig>\n')
        self._spawn(["dbus-daemon", f"--config-file={self.dir}/bus.conf", "--nofork", "--nopidfile"])
        deadline = time.monotonic() + 20
        while not (self.dir / "bus").exists():
            assert time.monotonic() < deadline, "the private session bus did not start"
            time.sleep(0.05)
        self.standin = self._spawn(["/usr/bin/python3", str(HERE / "kwin_standin.py"), scenario, json.dumps(windows)],
                                   stdout=subprocess.PIPE, text=True)
        assert _readline(self.standin, 20) == "ready", "the stand-in KWin did not start"
        threading.Thread(target=lambda: self.lines.extend(line.strip() for line in self.standin.stdout),
                         daemon=True).start()

    def _spawn(self, args, **kw):
        env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address}
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def reports(self, count, seconds=20):
        deadline = time.monotonic() + seconds
        while len(self.lines) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return list(self.lines)

    def close(self):
        stop_processes(list(reversed(self.procs)))
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def kwin_standin():
    """kwin_standin(scenario, windows) starts one (see StandInKWin); all are stopped at the end."""
    made = []

    def make(scenario, windows):
        made.append(StandInKWin(scenario, windows))
        return made[-1]
    yield make
    for k in made:
        k.close()

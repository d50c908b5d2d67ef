"""A private headless KDE desktop for the GlobalShortcuts portal tests: its own D-Bus session bus
(no service activation, so nothing is started behind the rig's back), KWin on a virtual output,
the KDE portal backend and the portal frontend. Each run gets fresh HOME and XDG directories:
KDE remembers shortcuts there and would report a key taken by an earlier run as bound."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from shortcuts_rig import BUILD

FAKE_INPUT_BIN = BUILD / "bin" / "kwin_fake_input"
KWIN = pathlib.Path("/usr/bin/kwin_wayland")
PORTAL_KDE = pathlib.Path("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde")
PORTAL = pathlib.Path("/usr/libexec/xdg-desktop-portal")
WAIT = 30.0  # seconds: upper bound for each part of the desktop to come up

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise RuntimeError(f"the KDE test desktop did not come up: {what}")


class KwinDesktop:
    def __init__(self):
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="quorvix-kwin-"))
        self.procs = []
        runtime = self.base / "run"
        runtime.mkdir(mode=0o700)
        home = self.base / "home"
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_STATE_HOME": str(home / ".local/state"),
            "XDG_CURRENT_DESKTOP": "KDE",
            "XDG_SESSION_TYPE": "wayland",
            "KDE_FULL_SESSION": "true",
            "WAYLAND_DISPLAY": "wayland-quorvix",
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={runtime / 'bus'}",
        }
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            pathlib.Path(self.env[key]).mkdir(parents=True, exist_ok=True)
        try:
            self._start(runtime)
        except BaseException:
            self.close()
            raise

    def _spawn(self, args, name, **extra):
        log = open(self.base / f"{name}.log", "wb")
        proc = subprocess.Popen(args, env={**self.env, **extra}, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.procs.append(proc)
        return proc

    def _owned(self, name):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                           env=self.env, capture_output=True, text=True, timeout=10)
        return "boolean true" in r.stdout

    def _start(self, runtime):
        config = self.base / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=runtime / "bus"))
        self._spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"], "dbus")
        _wait_until(lambda: (runtime / "bus").exists(), "D-Bus")
        # The installed binary carries a file capability this container may not grant: a copy does not.
        kwin = self.base / "kwin_wayland"
        shutil.copyfile(KWIN, kwin)
        kwin.chmod(0o755)
        self._spawn([str(kwin), "--virtual", "--no-lockscreen", "--socket", self.env["WAYLAND_DISPLAY"],
                     "--width", "1024", "--height", "768"], "kwin", KWIN_WAYLAND_NO_PERMISSION_CHECKS="1")
        # KWin serves the shortcut registry that the portal backend binds into.
        _wait_until(lambda: self._owned("org.kde.kglobalaccel"), "KWin")
        self._spawn([str(PORTAL_KDE)], "portal-kde", QT_QPA_PLATFORM="wayland")
        _wait_until(lambda: self._owned("org.freedesktop.impl.portal.desktop.kde"), "KDE portal backend")
        self._spawn([str(PORTAL)], "portal")
        _wait_until(lambda: self._owned("org.freedesktop.portal.Desktop"), "portal")

    def full_env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QUORVIX_SHORTCUTS_TAP")}
        env.update(self.env)
        env.update(extra)
        return env

    def keys(self, *codes):
        """Presses Linux key codes in order (29 Ctrl, 42 Shift, 37 K) and releases them in reverse."""
        subprocess.run([str(FAKE_INPUT_BIN), "key", *map(str, codes)], env=self.env, check=True, timeout=20)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        if os.environ.get("QUORVIX_KEEP_KWIN_LOGS") != "1":
            shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture(scope="module")
def kwin_desktop():
    d = KwinDesktop()
    try:
        yield d
    finally:
        d.close()

"""The shortcut helper's black-box test rig: the built program driven over its pipes,
a private Xvfb, a focused X client, and XTEST key injection through xdotool."""
import contextlib
import json
import os
import pathlib
import queue
import select
import shutil
import subprocess
import threading
import time

import protocol_check
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUORVIX_BUILD", ROOT / "build"))
HELPER_BIN = BUILD / "bin" / "quorvix-shortcuts"
KEYSINK_BIN = BUILD / "shortcuts" / "shortcuts_keysink"
WAIT = 10.0  # seconds: upper bound for anything the tests wait on


class Helper:
    """One running quorvix-shortcuts, spoken to as the host app does."""

    def __init__(self, env, args=()):
        self.proc = subprocess.Popen([str(HELPER_BIN), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            protocol_check.event("shortcuts", raw)
            self._lines.put(raw)
        self._lines.put(None)

    def send(self, line, invalid=False):
        """Sends a command (an object, or raw text checked only when it holds a JSON object);
        `invalid`: it is wrongly shaped on purpose (see protocol_check)."""
        if not isinstance(line, (bytes, str)):
            protocol_check.command("shortcuts", line, invalid)
            line = json.dumps(line)
        else:
            protocol_check.raw_command("shortcuts", line, invalid)
        if isinstance(line, str):
            line = line.encode()
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def next(self, timeout=WAIT):
        raw = self._lines.get(timeout=timeout)
        assert raw is not None, "helper ended its output"
        assert raw.endswith(b"\n") and raw.count(b"\n") == 1, raw
        return json.loads(raw)

    def command(self, t, accelerator, invalid=False):
        self.send({"t": t, "d": {"accelerator": accelerator}}, invalid)
        return self.next()

    def register(self, *accelerators):
        for acc in accelerators:
            assert self.command("register", acc) == {"t": "registered", "d": {"accelerator": acc}}

    def close(self):
        """Ends standard input; returns (exit status, lines written after that, stderr)."""
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=WAIT)
        rest = []
        while (raw := self._lines.get(timeout=WAIT)) is not None:
            rest.append(raw)
        return rc, rest, self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)


@pytest.fixture
def start_helper():
    started = []

    def start(env, args=()):
        helper = Helper(env, args)
        started.append(helper)
        return helper

    yield start
    for helper in started:
        helper.kill()


@contextlib.contextmanager
def xvfb_server():
    """A private Xvfb on a display number it picks itself; always stopped."""
    if not shutil.which("Xvfb"):
        pytest.fail("Xvfb is not installed (scripts/setup.sh installs it)")
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset",
                             "-screen", "0", "640x480x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([r], [], [], max(left, 0))
            if not ready:
                raise TimeoutError("Xvfb did not report its display")
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended before reporting its display")
            number += chunk
        yield ":" + number.decode().strip()
    finally:
        os.close(r)
        proc.terminate()
        try:
            proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=WAIT)


@pytest.fixture(scope="module")
def display():
    with xvfb_server() as name:
        yield name


def x_env(display_name):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORVIX_SHORTCUTS_TAP", "DISPLAY", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = display_name
    return env


class Keyboard:
    """Real key events through XTEST."""

    def __init__(self, display_name):
        self.env = x_env(display_name)

    def __call__(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=WAIT,
                       stdout=subprocess.DEVNULL)


@pytest.fixture
def keyboard(display):
    kb = Keyboard(display)
    yield kb
    # Leave no key down for the next test.
    kb("keyup", "ctrl", "shift", "alt", "super", "a", "F5", "F12")


class KeySink:
    """A focused X client that reports every key event it receives."""

    def __init__(self, display_name, grab=False):
        self.proc = subprocess.Popen([str(KEYSINK_BIN), *(["--grab"] if grab else [])],
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=x_env(display_name))
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self._lines.get(timeout=WAIT) == "ready"
        self.seen = []

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(raw.decode().strip())

    def wait_for(self, predicate):
        deadline = time.monotonic() + WAIT
        while not predicate(self.seen):
            self.seen.append(self._lines.get(timeout=max(deadline - time.monotonic(), 0.01)))
        return self.seen

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=WAIT)


@pytest.fixture
def keysink(display):
    sink = KeySink(display)
    yield sink
    sink.stop()


@pytest.fixture
def grabbing_keysink(display):
    sink = KeySink(display, grab=True)
    yield sink
    sink.stop()

"""A private X server (Xvfb) and PulseAudio server on a null sink, with the X clients started on
them: the desktop the x11 tests capture."""
import os
import shutil
import subprocess
import tempfile
import threading
import time

from capture_harness import poll, _bin_dir
from livekit_rig import stop_processes


# Xorg with the dummy video driver: two RandR monitors side by side, 640x480 and 800x600.
XORG_TWO_MONITORS = """
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "640x480" 23.75 640 664 720 800 480 483 487 500 -hsync +vsync
  Modeline "800x600" 40.00 800 840 968 1056 600 601 605 628 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 1440 600
    Modes "640x480"
  EndSubSection
EndSection
"""


def _start_server(args):
    """Starts an X server that writes its display number on a pipe (-displayfd)."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        [args[0], "-displayfd", str(write_fd), *args[1:]],
        pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 10
    with os.fdopen(read_fd, "rb", buffering=0) as pipe:
        os.set_blocking(pipe.fileno(), False)
        while b"\n" not in number and time.monotonic() < deadline and proc.poll() is None:
            try:
                chunk = pipe.read(16)
            except BlockingIOError:
                chunk = None
            if chunk:
                number += chunk
            else:
                time.sleep(0.02)
    if b"\n" not in number:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{args[0]} did not start")
    return proc, ":" + number.decode().strip()


def _start_xorg_two_monitors(runtime):
    config = os.path.join(runtime, "xorg.conf")
    with open(config, "w") as f:
        f.write(XORG_TWO_MONITORS)
    proc, display = _start_server(
        ["Xorg", "-config", config, "-configdir", runtime, "-logfile", os.path.join(runtime, "xorg.log"),
         "-nolisten", "tcp", "-noreset"])
    env = {**os.environ, "DISPLAY": display}
    for args in (["--addmode", "DUMMY1", "800x600"],
                 ["--output", "DUMMY0", "--mode", "640x480", "--pos", "0x0",
                  "--output", "DUMMY1", "--mode", "800x600", "--pos", "640x0"]):
        subprocess.run(["xrandr", *args], env=env, check=True, timeout=10)
    return proc, display


class Desktop:
    """A private X server and audio server, and the X clients started on them."""

    def __init__(self, screen="1280x720x24", server_args=(), two_monitors=False):
        self.runtime = tempfile.mkdtemp(prefix="quorvix-x11-")
        if two_monitors:
            self.xvfb, self.display = _start_xorg_two_monitors(self.runtime)
        else:
            self.xvfb, self.display = _start_server(
                ["Xvfb", "-screen", "0", screen, "-nolisten", "tcp", *server_args])
        socket = os.path.join(self.runtime, "native")
        self.pulse = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-level=0",
             "-L", "module-null-sink sink_name=quorvix_null sink_properties=device.description=QuorvixNull",
             "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1"],
            env={**os.environ, "PULSE_RUNTIME_PATH": self.runtime, "HOME": self.runtime},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = {"DISPLAY": self.display, "PULSE_SERVER": "unix:" + socket}
        self.clients = []
        poll(lambda: os.path.exists(socket))
        # An idle null sink renders in blocks of about two seconds and takes up a request for
        # low latency only after the current block; a low-latency recorder of its monitor, started
        # now, has it rendering in small steps (as a sound card would) before any test listens.
        self.spawn(["parec", "-d", "quorvix_null.monitor", "--latency-msec=10"], stdout=subprocess.DEVNULL)
        poll(self._sink_settled, timeout=10, interval=0.1)

    def _sink_settled(self):
        out = subprocess.run(["pactl", "list", "sinks"], env={**os.environ, **self.env},
                             capture_output=True, text=True).stdout
        latencies = [int(l.split()[1]) for l in out.splitlines() if l.strip().startswith("Latency:")]
        return latencies and latencies[0] < 100000

    def window(self, *args):
        """A test window (title, colour, size, position, pid...); returns (process, window id)."""
        proc = subprocess.Popen([str(_bin_dir() / "x11_testwin"), *args], env={**os.environ, **self.env},
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.clients.append(proc)
        line = _readline(proc, 10)
        assert line.startswith("ready "), line
        return proc, int(line.split()[1])

    def command(self, proc, line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        assert _readline(proc, 5) == "ok"

    def ask(self, proc, line):
        """A test window's answer to a question ("redirected", "composited", "pixel X,Y")."""
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        answer = _readline(proc, 5)
        assert _readline(proc, 5) == "ok"
        return answer.split(" ", 1)[1]

    def redirected(self, proc):
        """Whether any client keeps the test window's contents off screen."""
        return self.ask(proc, "redirected") == "yes"

    def screen_pixel(self, proc, x, y):
        """What the screen shows at (x, y), as (r, g, b), asked through a test window's client."""
        value = int(self.ask(proc, f"pixel {x},{y}"), 16)
        return (value >> 16, (value >> 8) & 0xff, value & 0xff)

    def compositor(self, name):
        """A compositing manager on this desktop (Compositor.start / stop)."""
        c = Compositor(self, name)
        self.clients.append(c)
        return c

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, env={**os.environ, **self.env}, **kw)
        self.clients.append(proc)
        return proc

    def close(self):
        stop_processes([*self.clients, self.pulse, self.xvfb])
        shutil.rmtree(self.runtime, ignore_errors=True)


class Compositor:
    """A compositing manager on the test desktop: picom (xrender backend, paints into the composite
    overlay window) or xcompmgr (paints onto the root window). No GPU needed; no effects, so that
    the screen shows each window's pixels as they are."""

    COMMANDS = {
        "picom": ["picom", "--backend", "xrender", "--config", "/dev/null", "--no-fading-openclose"],
        "xcompmgr": ["xcompmgr", "-n"],
    }

    def __init__(self, desktop, name):
        self.desktop, self.name, self.proc = desktop, name, None

    def start(self, probe):
        """Starts it and waits until it owns the screen's compositing-manager selection and keeps
        the windows (asked through the test window `probe`'s client). It takes the selection
        before it redirects the windows: a share started in between finds them kept by nobody."""
        self.proc = subprocess.Popen(self.COMMANDS[self.name], env={**os.environ, **self.desktop.env},
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        poll(lambda: self.desktop.ask(probe, "composited") == "yes" and self.desktop.redirected(probe), timeout=10)
        return self

    def stop(self, probe):
        """Ends it at once (as a crash would: the server drops its redirections) and waits until
        the selection is free."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        poll(lambda: self.desktop.ask(probe, "composited") == "no", timeout=10)

    def poll(self):
        return self.proc.poll() if self.proc else 0

    def terminate(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()

    def wait(self, timeout=None):
        return self.proc.wait(timeout) if self.proc else 0


def _readline(proc, seconds):
    result = []
    t = threading.Thread(target=lambda: result.append(proc.stdout.readline()), daemon=True)
    t.start()
    t.join(seconds)
    assert result, "no answer from the test client"
    return result[0].strip()

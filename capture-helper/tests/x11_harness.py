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


def _start_xvfb(screen="1280x720x24"):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp"],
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
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.decode().strip()


class Desktop:
    """A private X server and audio server, and the X clients started on them."""

    def __init__(self):
        self.xvfb, self.display = _start_xvfb()
        self.runtime = tempfile.mkdtemp(prefix="quorvix-x11-")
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

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, env={**os.environ, **self.env}, **kw)
        self.clients.append(proc)
        return proc

    def close(self):
        stop_processes([*self.clients, self.pulse, self.xvfb])
        shutil.rmtree(self.runtime, ignore_errors=True)


def _readline(proc, seconds):
    result = []
    t = threading.Thread(target=lambda: result.append(proc.stdout.readline()), daemon=True)
    t.start()
    t.join(seconds)
    assert result, "no answer from the test client"
    return result[0].strip()

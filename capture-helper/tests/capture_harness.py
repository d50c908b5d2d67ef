"""Black-box harness: drives the built capture helper over stdin/stdout as the host app does."""
import json
import math
import os
import pathlib
import queue
import struct
import subprocess
import threading
import time

import protocol_check


ROOT = pathlib.Path(__file__).resolve().parents[2]


def _bin_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("QUORVIX_BUILD", ROOT / "build")) / "bin"


class Helper:
    """One running helper process; events are read on a thread into a queue."""

    def __init__(self, args=(), scene=None, tmp_path=None, env=None, program="quorvix-capture",
                 wrapper=()):
        """`wrapper`: a command the program runs under (e.g. setpriv and prlimit)."""
        full_env = dict(os.environ)
        for key in list(full_env):
            if key.startswith("QUORVIX_FAKEPUB") or key in ("QUORVIX_PLATFORM", "WAYLAND_DISPLAY"):
                del full_env[key]
        if scene is not None:
            path = pathlib.Path(tmp_path) / f"scene-{time.monotonic_ns()}.json"
            path.write_text(json.dumps(scene))
            full_env["QUORVIX_PLATFORM"] = f"sim:{path}"
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [*wrapper, str(_bin_dir() / program), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.lines = queue.Queue()
        self.raw = []
        self.dialogs = []  # "dialog" events wait_for passed over, in order
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for raw in self.proc.stdout:
                self.raw.append(raw)
                protocol_check.event("capture", raw)
                self.lines.put(json.loads(raw))
        except (ValueError, OSError):  # the test closed the pipe itself
            pass
        self.lines.put(None)

    def send(self, t=None, d=None, raw=None, invalid=False):
        """Sends one command; `invalid`: it is wrongly shaped on purpose (see protocol_check).
        `raw` bytes are sent as they are, and checked only when they hold a JSON object."""
        if raw is None:
            envelope = {}
            if t is not None:
                envelope["t"] = t
            if d is not None:
                envelope["d"] = d
            protocol_check.command("capture", envelope, invalid)
            raw = json.dumps(envelope, ensure_ascii=False).encode()
        else:
            protocol_check.raw_command("capture", raw, invalid)
        if isinstance(raw, str):
            raw = raw.encode()
        self.proc.stdin.write(raw + b"\n")
        self.proc.stdin.flush()

    def next(self, timeout=10.0):
        try:
            event = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no event within %.1fs" % timeout) from None
        if event is None:
            raise AssertionError("the helper closed its output")
        return event

    def wait_for(self, t, timeout=10.0, where=lambda e: True):
        """The next event named t (skipping "stats" and, kept in `dialogs`, "dialog" unless asked
        for)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {t!r} event within {timeout}s")
            event = self.next(left)
            if event["t"] == t and where(event):
                return event
            if event["t"] == "dialog":
                self.dialogs.append(event["d"]["shown"])
            elif event["t"] not in ("stats",):
                raise AssertionError(f"expected {t!r}, got {event}")

    def quiet(self, seconds=0.3, allow=("stats",)):
        """Asserts nothing but the allowed events arrives for a short while."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                event = self.lines.get(timeout=left)
            except queue.Empty:
                return
            assert event is not None and event["t"] in allow, event

    def close_input(self, timeout=10.0):
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass


def read_log(path):
    path = pathlib.Path(path)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def calls(log, name):
    """The recording publisher's logged calls of one name."""
    return [e for e in read_log(log) if e["call"] == name]


def poll(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("condition not met in time")


def close_to(pixel, want, tol=12):
    return all(abs(a - b) <= tol for a, b in zip(pixel, want))


class Tone:
    """Another audio client playing a sine until closed (started with desktop.spawn)."""

    def __init__(self, desktop, hz, amplitude=0.3):
        self.proc = desktop.spawn(["pacat", "--playback", "--format=float32le", "--rate=48000",
                                   "--channels=1", "--latency-msec=50"], stdin=subprocess.PIPE)
        self.running = True
        self.thread = threading.Thread(target=self._feed, args=(hz, amplitude), daemon=True)
        self.thread.start()

    def _feed(self, hz, amplitude):
        phase, step = 0.0, 2 * math.pi * hz / 48000
        try:
            while self.running:
                block = []
                for _ in range(4800):
                    block.append(amplitude * math.sin(phase))
                    phase += step
                self.proc.stdin.write(struct.pack(f"{len(block)}f", *block))
                self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def close(self):
        self.running = False
        self.proc.terminate()
        self.proc.wait(timeout=5)


def share_target(width=1280, height=720, fps=30):
    """A publish target for the recording stand-in publisher (nothing is dialled)."""
    return {"url": "ws://127.0.0.1:7880", "token": "test-token",
            "share": {"width": width, "height": height, "fps": fps, "maxBitrateKbps": 2500}}

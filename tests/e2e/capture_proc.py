"""Drives quorvix-capture over stdin/stdout the way the host app does."""
from __future__ import annotations

import json
import os
import pathlib
import subprocess
import tempfile
import threading
import time
from typing import Callable, Optional

import protocol_check


class CaptureProcess:
    """One running helper. Events are collected by a reader thread; `wait_event` polls them.

    Secrets handed over in commands are remembered so that every text this class puts into an
    exception or an assertion message has them redacted.
    """

    def __init__(self, exe: pathlib.Path, *args: str, env: Optional[dict] = None, group: Optional[int] = None,
                 protocol: str = "capture"):
        """`group`: the process's group id, by which a test's packet filter picks out its traffic.
        `protocol`: whose lines these are ("capture", or "shortcuts" for the other helper)."""
        self.protocol = protocol
        self._stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([str(exe), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr_file, env={**os.environ, **(env or {})},
                                     **({"group": group, "extra_groups": []} if group is not None else {}))
        self.events: list[dict] = []
        self.raw_stdout: list[str] = []
        self._cond = threading.Condition()
        self._eof = False
        self._secrets: list[str] = []
        self._reader = threading.Thread(target=self._read, name="capture-stdout", daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            protocol_check.event(self.protocol, raw)
            with self._cond:
                self.raw_stdout.append(line)
                try:
                    self.events.append(json.loads(line))
                except ValueError:
                    self.events.append({"t": "<not json>", "d": {"line": line}})
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    # ---- talking

    def hide(self, *secrets: str) -> None:
        self._secrets.extend(s for s in secrets if s)

    def send(self, t: str, d: Optional[dict] = None, invalid: bool = False) -> None:
        """`invalid`: the command is wrongly shaped on purpose (see protocol_check)."""
        envelope = {"t": t, "d": d or {}}
        protocol_check.command(self.protocol, envelope, invalid)
        self.proc.stdin.write((json.dumps(envelope) + "\n").encode())
        self.proc.stdin.flush()

    def wait_event(self, match: Callable[[dict], bool], timeout: float, start: int = 0) -> Optional[dict]:
        """First event at index >= start that matches, waiting at most `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for ev in self.events[start:]:
                    if match(ev):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    return None
                self._cond.wait(min(left, 0.5))

    def index_of(self, ev: dict) -> int:
        with self._cond:
            return next(i for i, e in enumerate(self.events) if e is ev)

    def wait_state(self, state: str, timeout: float, start: int = 0) -> Optional[dict]:
        return self.wait_event(lambda e: e.get("t") == "state" and e["d"].get("state") == state, timeout, start)

    def snapshot(self) -> list[dict]:
        with self._cond:
            return list(self.events)

    # ---- what the host app must never see

    def stdout_text(self) -> str:
        with self._cond:
            return "\n".join(self.raw_stdout)

    def stderr_text(self) -> str:
        self._stderr_file.seek(0)
        return self._stderr_file.read().decode("utf-8", "replace")

    def leaked(self, secret: str) -> list[str]:
        """Where a secret shows up: names of the streams, never the text itself."""
        return [name for name, text in (("stdout", self.stdout_text()), ("stderr", self.stderr_text()))
                if secret and secret in text]

    def describe(self, last: int = 12) -> str:
        text = "\n".join(json.dumps(e) for e in self.snapshot()[-last:])
        err = self.stderr_text()[-2000:]
        for s in self._secrets:
            text, err = text.replace(s, "[redacted]"), err.replace(s, "[redacted]")
        return f"last events:\n{text}\nstderr tail:\n{err}"

    def share_first_display(self, url: str, token: str, share: dict, audio: str = "none",
                            timeout: float = 60.0) -> None:
        """Once the helper is ready, starts a share of the first display it lists, published to
        `url` with `token` at `share` (width, height, fps, maxBitrateKbps); raises RuntimeError
        when it does not reach "capturing" in time."""
        if self.wait_event(lambda e: e.get("t") == "ready", 10) is None:
            raise RuntimeError("the helper was not ready:\n" + self.describe())
        self.send("listSources")
        ev = self.wait_event(lambda e: e.get("t") == "sources", 10)
        if ev is None:
            raise RuntimeError("the helper listed no sources:\n" + self.describe())
        display = next(s["id"] for s in ev["d"]["sources"] if s["kind"] == "display")
        mark = len(self.snapshot())
        self.send("start", {"sourceId": display, "audio": audio,
                            "publish": {"url": url, "token": token, "share": share}})
        if self.wait_state("capturing", timeout, mark) is None:
            raise RuntimeError("the share did not start:\n" + self.describe())

    # ---- ending

    def close(self, timeout: float = 20.0) -> Optional[int]:
        """Ends the helper as the host app does (end of input); kills it if it does not exit."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
                return None
        self._reader.join(5)
        return self.proc.returncode

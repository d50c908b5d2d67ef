"""Runs the publisher test driver (a program linking the library) and talks to it."""
from __future__ import annotations

import json
import os
import pathlib
import subprocess
import tempfile
import threading
from typing import Optional


class Driver:
    def __init__(self, bin_dir: pathlib.Path, url: str, token: str, ice: Optional[str] = None,
                 env: Optional[dict] = None, wrapper: Optional[list[str]] = None):
        e = dict(os.environ)
        for k in ("Z445_TRACE", "QUORVIX_CAPTURE_TIMING", "Z445_SCREENCAST", "Z445_DEGRADATION", "LK_ICE"):
            e.pop(k, None)
        e.update(env or {})
        e.update(LK_URL=url, LK_TOKEN=token)
        if ice is not None:
            e["LK_ICE"] = ice
        self._err = tempfile.TemporaryFile()
        self.stdout_lines: list[str] = []
        self.proc = subprocess.Popen((wrapper or []) + [str(bin_dir / "lk_publisher_driver")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err,
                                     text=True, env=e)
        self._lock = threading.Lock()

    def cmd(self, line: str, timeout: float = 90) -> dict:
        """Sends one command and returns its JSON answer (bounded wait)."""
        result: list = []

        def read():
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            result.append(self.proc.stdout.readline())

        with self._lock:
            t = threading.Thread(target=read, daemon=True)
            t.start()
            t.join(timeout)
            if not result:
                self.proc.kill()
                raise TimeoutError(f"driver gave no answer to {line!r} within {timeout} s")
            self.stdout_lines.append(result[0])
            return json.loads(result[0])

    def close(self, timeout: float = 60) -> int:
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
        # Everything the driver printed on stdout must have been one answer per line.
        rest = self.proc.stdout.read()
        self.stdout_lines.extend(rest.splitlines(keepends=True))
        return self.proc.returncode

    def stderr(self) -> str:
        self._err.seek(0)
        return self._err.read().decode(errors="replace")

    def __enter__(self) -> "Driver":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

"""Threads under pressure: start/stop pairs written in a burst hold a bounded number of threads,
and a thread that cannot be started (a per-user limit) fails its command, never the helper.
The real helper with the real library, its connects aimed at a server that accepts and never
answers (each one would hang for about half a minute)."""
import json
import os
import threading
import time

import pytest

from capture_harness import Helper

HELPER = "quorvix-capture"


def target(url):
    return {"url": url, "token": "very-secret-token-for-the-room",
            "share": {"width": 640, "height": 360, "fps": 15, "maxBitrateKbps": 500}}


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def pairs(url, n):
    start = json.dumps({"t": "start", "d": {"sourceId": "lab:canvas", "publish": target(url)}})
    return ((start + "\n" + '{"t":"stop"}' + "\n") * n).encode()


def answers_until_stopped(h, n, timeout=90.0):
    """Events up to the n-th "stopped"; each start must be answered, none by "capturing"."""
    seen, stopped = [], 0
    deadline = time.monotonic() + timeout
    while stopped < n:
        event = h.next(max(deadline - time.monotonic(), 0.1))
        seen.append(event)
        stopped += event == {"t": "state", "d": {"state": "stopped"}}
    return seen


def test_a_burst_of_start_stop_pairs_holds_few_threads(helper, silent_server):
    h = helper(["--lab-synthetic"])
    peak, done = [threads(h.proc.pid)], threading.Event()

    def watch():
        while not done.is_set():
            try:
                peak.append(threads(h.proc.pid))
            except OSError:
                return
            time.sleep(0.005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    h.proc.stdin.write(pairs(silent_server[0], 3000))
    h.proc.stdin.flush()
    seen = answers_until_stopped(h, 3000)
    done.set()
    watcher.join(timeout=5)
    # One thread per start waiting on its connect made thousands (and the library's own per
    # session on top).
    assert max(peak) <= 150, max(peak)
    before = {"t": "state", "d": {"state": "error",
                                  "reason": "the capture was stopped before it started"}}
    assert seen.count(before) == 3000
    h.send("listSources")
    assert h.wait_for("sources")["d"]["sources"][0]["id"] == "lab:canvas"
    assert h.close_input(timeout=20) == 0


def limited(limit, args=("--lab-synthetic",)):
    """The real helper as a user id of its own (nothing else counts against its limit: root is
    exempt from RLIMIT_NPROC), at most `limit` threads."""
    uid = 40000 + os.getpid() % 20000
    cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
           "prlimit", f"--nproc={limit}:{limit}", "--"]
    return Helper(args, program=HELPER, wrapper=cmd)


def idle_threads():
    h = limited(4096)
    try:
        assert h.next()["t"] == "ready"
        h.send("listSources")
        h.wait_for("sources")
        return threads(h.proc.pid)
    finally:
        h.stop()


# The limit leaves the helper's own threads at idle: the source's thread fails, or (one more)
# the connect's. Either way each start is answered and the helper goes on.
@pytest.mark.parametrize("spare", [0, 1], ids=["no-source-thread", "no-connect-thread"])
def test_a_thread_that_cannot_start_fails_its_command(silent_server, spare):
    h = limited(idle_threads() + spare)
    try:
        assert h.next()["t"] == "ready"
        h.proc.stdin.write(pairs(silent_server[0], 20))
        h.proc.stdin.flush()
        seen = answers_until_stopped(h, 20)
        failures = [e for e in seen if e["t"] == "error"]
        assert failures, seen
        for e in failures:
            assert e["d"]["code"] == "internal", e
            assert "Resource temporarily unavailable" in e["d"]["message"], e
            assert "very-secret-token" not in e["d"]["message"]
        assert not [e for e in seen if e["d"].get("state") == "capturing"]
        h.send("listSources")
        assert h.wait_for("sources")["d"]["sources"]
        assert h.close_input(timeout=20) == 0
    finally:
        h.stop()

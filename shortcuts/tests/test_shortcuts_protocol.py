"""The helper's line protocol, driven over its pipes. No X server here: the tap is denied."""
import json
import os
import subprocess
import time

import protocol_check
import pytest

from shortcuts_rig import HELPER_BIN, WAIT

pytestmark = pytest.mark.timeout(60)


def no_x_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QUORVIX_SHORTCUTS_TAP", "QUORVIX_SIM_PERMISSION")}
    env.update(extra)
    return env


def error(code, message):
    return {"t": "error", "d": {"code": code, "message": message}}


MALFORMED = error("bad_request", "malformed command")

# (line sent, the one reply expected)
CASES = [
    (b"", MALFORMED),
    (b"[1,2]", MALFORMED),
    (b'"register"', MALFORMED),
    (b"{not json", MALFORMED),
    (b'{"t":5,"d":{"accelerator":"A"}}', MALFORMED),
    (b'{"t":"register","d":{}}', MALFORMED),
    (b'{"t":"register","d":{"accelerator":5}}', MALFORMED),
    (b'{"t":"ping","d":{}}', MALFORMED),
    (b'{"t":"register","d":{"accelerator":"\xff\xfe"}}', MALFORMED),  # not UTF-8
    (b'{"t":"ping","d":{"accelerator":"A"}}', error("bad_request", "unknown command: ping")),
    (b'{"t":"Register","d":{"accelerator":"A"}}', error("bad_request", "unknown command: Register")),
    # The grammar is checked before the tap.
    (b'{"t":"register","d":{"accelerator":"Ctrl+Plus"}}', error("bad_request", "unknown accelerator: Ctrl+Plus")),
    (b'{"t":"register","d":{"accelerator":"Ctrl+Shift"}}', error("bad_request", "unknown accelerator: Ctrl+Shift")),
    (b'{"t":"register","d":{"accelerator":"Ctrl+A"}}', error("forbidden", "Input Monitoring denied")),
    (b'{"t":"register","d":{"accelerator":"\xc5\xbf"}}', error("bad_request", "unknown accelerator: \u017f")),  # long s is no S
    (b'{"t":"unregister","d":{"accelerator":"Ctrl+A"},"id":3}', {"t": "unregistered", "d": {"accelerator": "Ctrl+A"}}),
    (b'{"t":"unregister","d":{"accelerator":"\xe2\x8c\x98/K"}}', {"t": "unregistered", "d": {"accelerator": "\u2318/K"}}),
    (b"[" * 100000, MALFORMED),
    # Deep nesting within the 1 MiB line limit ends nothing: no part of a line is copied or written
    # back by recursion.
    (b"[" * 400000 + b"]" * 400000, MALFORMED),
    (b'{"t":"unregister","d":{"accelerator":"A","x":' + b'{"a":' * 100000 + b"1" + b"}" * 100000 + b"}}",
     {"t": "unregistered", "d": {"accelerator": "A"}}),
    (b'{"t":"register","d":{"accelerator":"' + b"A" * (2 << 20) + b'"}}', MALFORMED),  # over 1 MiB
]


# Commands among CASES that are wrongly shaped (the rest are no JSON object, or right in shape and
# refused for what they say).
WRONG_SHAPE = {b'{"t":5,"d":{"accelerator":"A"}}', b'{"t":"register","d":{}}',
               b'{"t":"register","d":{"accelerator":5}}', b'{"t":"ping","d":{}}',
               b'{"t":"ping","d":{"accelerator":"A"}}', b'{"t":"Register","d":{"accelerator":"A"}}',
               b'{"t":"unregister","d":{"accelerator":"Ctrl+A"},"id":3}'}


def test_without_x_server_every_line_gets_its_one_answer_in_order(start_helper):
    helper = start_helper(no_x_env(), ["--no-prompt"])
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": "denied"}}
    for line, _ in CASES:
        helper.send(line, invalid=line in WRONG_SHAPE)
    for line, expected in CASES:
        assert helper.next() == expected, line[:80]
    rc, rest, stderr = helper.close()
    assert (rc, rest, stderr) == (0, [], b"")


def test_end_of_input_ends_the_helper_quietly(start_helper):
    helper = start_helper(no_x_env())
    assert helper.next()["t"] == "ready"
    assert helper.close() == (0, [], b"")


@pytest.mark.parametrize("args, permission", [([], "granted"), (["--no-prompt"], "denied"),
                                              (["x", "--no-prompt=1"], "granted")])
def test_no_prompt_switch_keeps_a_denied_preflight_denied(start_helper, args, permission):
    # The sim tap is denied until the user is asked, and granted when asked.
    helper = start_helper(no_x_env(QUORVIX_SHORTCUTS_TAP="sim", QUORVIX_SIM_PERMISSION="prompt"), args)
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": permission}}
    reply = helper.command("register", "F5")
    assert reply["t"] == ("registered" if permission == "granted" else "error")


def test_conflict_and_spellings_with_a_running_tap(start_helper):
    helper = start_helper(no_x_env(QUORVIX_SHORTCUTS_TAP="sim"))
    assert helper.next()["d"]["permission"] == "granted"
    helper.register("Ctrl+A", "ctrl+a")
    assert helper.command("register", "Ctrl+A") == error("conflict", "already registered: Ctrl+A")
    assert helper.command("unregister", "Ctrl+A")["t"] == "unregistered"
    helper.register("Ctrl+A")


def write_syscalls(pid):
    with open(f"/proc/{pid}/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("syscw:"))


def test_host_app_that_stopped_reading_neither_kills_nor_blocks_the_helper():
    proc = subprocess.Popen([str(HELPER_BIN)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=no_x_env(QUORVIX_SHORTCUTS_TAP="sim"))
    try:
        ready = proc.stdout.readline()
        protocol_check.event("shortcuts", ready)
        assert json.loads(ready)["t"] == "ready"
        proc.stdout.close()
        before = write_syscalls(proc.pid)
        commands = 50
        for i in range(commands):
            proc.stdin.write(b'{"t":"unregister","d":{"accelerator":"F%d"}}\n' % i)
        proc.stdin.flush()
        # Each command is one hand-over to the main thread and one (failing) reply write.
        deadline = time.monotonic() + WAIT
        while write_syscalls(proc.pid) < before + 2 * commands:
            assert proc.poll() is None, "helper died"
            assert time.monotonic() < deadline, "replies were never attempted"
            time.sleep(0.01)
        proc.stdin.close()
        assert proc.wait(timeout=WAIT) == 0
        assert proc.stderr.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

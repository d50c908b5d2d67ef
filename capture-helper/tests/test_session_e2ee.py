"""End-to-end encrypted publish targets, their failure and key rotation, with the synthetic
source and the recording stand-in of the publisher library. The key never reaches an output."""
import pytest

from capture_harness import calls, poll, read_log

CAPTURING = {"t": "state", "d": {"state": "capturing"}}
STOPPED = {"t": "state", "d": {"state": "stopped"}}
KEY = "correct horse battery staple"
NEW_KEY = "an entirely different passphrase"
MALFORMED = {"t": "error", "d": {"code": "bad_request", "message": "malformed publish target"}}


def target(**extra):
    return {"url": "ws://127.0.0.1:7880", "token": "very-secret-token",
            "share": {"width": 1280, "height": 720, "fps": 30, "maxBitrateKbps": 2500}, **extra}


def outputs(h) -> bytes:
    return b"".join(h.raw) + h.proc.stderr.read()


def test_encrypted_share_goes_to_the_encrypted_start_and_rotates(published):
    h, log = published()
    h.send("start", {"sourceId": "lab:canvas", "publish": target(encryption={"sharedKey": KEY})})
    assert h.next() == CAPTURING
    assert calls(log, "encryption") == [{"call": "encryption", "keyLength": len(KEY),
                                         "keyEnds": [ord(KEY[0]), ord(KEY[-1])]}]
    assert len(calls(log, "start")) == 1

    h.send("setEncryptionKey", {"sharedKey": NEW_KEY, "keyIndex": 1})
    assert h.wait_for("encryptionKey") == {"t": "encryptionKey", "d": {"keyIndex": 1}}
    assert calls(log, "setSharedKey") == [{"call": "setSharedKey", "keyLength": len(NEW_KEY),
                                           "keyEnds": [ord(NEW_KEY[0]), ord(NEW_KEY[-1])], "keyIndex": 1}]
    for bad in ({"sharedKey": NEW_KEY}, {"sharedKey": NEW_KEY, "keyIndex": 16},
                {"sharedKey": NEW_KEY, "keyIndex": -1}, {"sharedKey": NEW_KEY, "keyIndex": 1.5},
                {"sharedKey": "short", "keyIndex": 2}, {"sharedKey": "\0" * 8, "keyIndex": 2},
                {"keyIndex": 2}):
        # A 5-byte key and a weak one are well formed as far as types go: only their bytes are wrong.
        h.send("setEncryptionKey", bad, invalid=bad.get("sharedKey") not in ("short", "\0" * 8))
        assert h.wait_for("error")["d"] == {"code": "bad_request", "message": "malformed encryption key"}, bad
    assert len(calls(log, "setSharedKey")) == 1

    h.send("stop")
    assert h.wait_for("state") == STOPPED
    h.send("setEncryptionKey", {"sharedKey": NEW_KEY, "keyIndex": 2})
    assert h.next()["d"] == {"code": "conflict", "message": "no end-to-end encrypted share is running"}
    assert h.close_input() == 0
    out = outputs(h)
    assert KEY.encode() not in out and NEW_KEY.encode() not in out


def test_a_clear_share_takes_no_key(published):
    h, log = published()
    h.send("start", {"sourceId": "lab:canvas", "publish": target()})
    assert h.next() == CAPTURING
    assert calls(log, "encryption") == []
    h.send("setEncryptionKey", {"sharedKey": NEW_KEY, "keyIndex": 1})
    assert h.wait_for("error")["d"] == {"code": "conflict", "message": "no end-to-end encrypted share is running"}
    assert h.close_input() == 0


@pytest.mark.parametrize("encryption", [None, {}, {"sharedKey": "seven77"}, {"sharedKey": 12345678},
                                        {"sharedKey": "\0" * 8}, {"sharedKey": "abababab"},
                                        KEY, {"sharedKey": "k" * 1025}],
                         ids=["null", "no key", "7 bytes", "number", "8 NUL bytes", "2 bytes repeated",
                              "bare string", "1025 bytes"])
def test_an_unusable_encryption_member_publishes_nothing(published, encryption):
    h, log = published()
    h.send("start", {"sourceId": "lab:canvas", "publish": target(encryption=encryption)},
           # too few bytes, or too weak, but a string
           invalid=encryption not in ({"sharedKey": "seven77"}, {"sharedKey": "\0" * 8},
                                      {"sharedKey": "abababab"}))
    assert h.next() == MALFORMED
    h.quiet(0.5, allow=())
    assert read_log(log) == [], "the publisher library was called"
    assert h.close_input() == 0


def test_encryption_failure_ends_the_share(published):
    h, log = published(QUORVIX_FAKEPUB_ENCRYPTION_FAIL_AFTER_MS=700)
    h.send("start", {"sourceId": "lab:canvas", "publish": target(encryption={"sharedKey": KEY})})
    assert h.next() == CAPTURING
    ended = h.wait_for("state", timeout=10)
    assert ended["d"] == {"state": "error", "reason": "end-to-end encryption failed"}
    h.quiet(1.2, allow=())  # no stats after it
    poll(lambda: calls(log, "stop"))
    h.send("stop")
    assert h.next() == STOPPED
    assert h.close_input() == 0


def test_failed_encrypted_start_hides_the_key(published):
    h, log = published(QUORVIX_FAKEPUB_FAIL="no KEY: for TOKEN:")
    h.send("start", {"sourceId": "lab:canvas", "publish": target(encryption={"sharedKey": KEY})})
    assert h.next() == {"t": "error", "d": {"code": "internal",
                                            "message": "publish failed: no [redacted] for [redacted]"}}
    assert h.close_input() == 0
    out = outputs(h)
    assert KEY.encode() not in out and b"very-secret-token" not in out


# A key change waits for the engine's key derivation (here 400 ms each): commands behind it are
# answered meanwhile and rotations are answered in order; a stop during one is answered too, and
# the rotation either made it or answers "conflict".
def test_key_changes_do_not_hold_the_command_queue(published):
    h, log = published(QUORVIX_FAKEPUB_KEY_MS=400)
    h.send("start", {"sourceId": "lab:canvas", "publish": target(encryption={"sharedKey": KEY})})
    assert h.next() == CAPTURING

    def answers(n):
        seen = []
        while len(seen) < n:
            event = h.next()
            if event["t"] != "stats":
                seen.append(event)
        return seen

    for index in (1, 2, 3):
        h.send("setEncryptionKey", {"sharedKey": f"{NEW_KEY} {index}", "keyIndex": index})
    h.send("listSources")
    seen = answers(4)
    assert seen[0]["t"] == "sources", seen
    assert [e["d"] for e in seen[1:]] == [{"keyIndex": 1}, {"keyIndex": 2}, {"keyIndex": 3}]

    h.send("setEncryptionKey", {"sharedKey": NEW_KEY, "keyIndex": 4})
    h.send("stop")
    seen = answers(2)
    assert STOPPED in seen, seen
    rotation = next(e for e in seen if e != STOPPED)
    assert rotation in ({"t": "encryptionKey", "d": {"keyIndex": 4}},
                        {"t": "error", "d": {"code": "conflict",
                                             "message": "no end-to-end encrypted share is running"}})
    h.quiet(0.5, allow=())
    assert h.close_input() == 0

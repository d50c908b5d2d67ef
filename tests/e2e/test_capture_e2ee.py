"""quorvix-capture --lab-synthetic publishing an end-to-end encrypted share into a real LiveKit
server: a real subscriber with the host app's key sees the moving bars and hears the tone; one
without it, or with another key, gets neither. The key never reaches the helper's outputs."""
import pytest

import livekit_rig
from capture_proc import CaptureProcess

IDENTITY = "quorvix-capture"
SHARE = {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 3000}
CANVAS = (640, 360)
KEY = "voice channel passphrase \u00e9t\u00e9"   # a host app's passphrase, sent as its UTF-8 bytes
NEW_KEY = "the next passphrase of the channel"


def stripes_seen(frames) -> bool:
    fits = [livekit_rig.fit_stripes(f.luma) for f in frames if (f.width, f.height) == CANVAS][-4:]
    # Decoded and moving: a picture the publisher left out under load (its own encoder codes the
    # latest one when the link has room) makes one step ambiguous, which says nothing about keys.
    return len(fits) >= 2 and all(f.match >= 0.9 for f in fits) and \
        any(s > 0 for s in livekit_rig.stripe_motion([f.phase for f in fits]))


@pytest.fixture
def capture(bin_dir):
    procs = []

    def start() -> CaptureProcess:
        p = CaptureProcess(bin_dir / "quorvix-capture", "--lab-synthetic", env={"Z445_TRACE": "1"})
        procs.append(p)
        assert p.wait_event(lambda e: e.get("t") == "ready", 10) is not None
        return p

    yield start
    for p in procs:
        p.close()


@pytest.mark.timeout(150)
def test_encrypted_share_is_readable_only_with_the_key(livekit_server, room_name, capture, make_subscriber):
    token = livekit_server.token(IDENTITY, room_name)
    cap = capture()
    cap.hide(token, KEY, NEW_KEY)
    cap.send("start", {"sourceId": "lab:canvas", "audio": "system-mix",
                       "publish": {"url": livekit_server.url, "token": token, "share": SHARE,
                                   "encryption": {"sharedKey": KEY}}})
    ev = cap.wait_event(lambda e: e.get("t") in ("error", "state"), 45)
    assert ev is not None and ev["d"].get("state") == "capturing", cap.describe()

    video = livekit_server.published_track(room_name, IDENTITY)
    audio = livekit_server.published_track(room_name, IDENTITY, "screen_share_audio")
    assert video and audio and (video.encryption, audio.encryption) == ("gcm", "gcm")

    viewer = make_subscriber(room_name, IDENTITY, identity="with-key", shared_key=KEY.encode())
    outsiders = [make_subscriber(room_name, IDENTITY, identity="no-e2ee"),
                 make_subscriber(room_name, IDENTITY, identity="wrong-key", shared_key=NEW_KEY.encode())]
    assert stripes_seen(viewer.wait_video(30, 30)), cap.describe()
    assert viewer.wait_audio(200, 20) and viewer.tone_fraction(440) > 0.5, viewer.tone_fraction(440)
    for o in outsiders:
        assert o.wait_audio(100, 20), f"{o.identity}: no audio packets at all"
        assert livekit_rig.wait_until(lambda: o.inbound("screen_share")["bytes_received"] > 50_000, 20, 0.5)
        assert not stripes_seen(o.latest_frames()), f"{o.identity} decoded the picture"
        assert o.tone_fraction(440) < 0.1, (o.identity, o.tone_fraction(440))

    # Rotation: the viewer gets the next key first, then the helper switches to it.
    viewer.set_shared_key(NEW_KEY.encode(), 1)
    mark = len(cap.snapshot())
    cap.send("setEncryptionKey", {"sharedKey": NEW_KEY, "keyIndex": 1})
    done = cap.wait_event(lambda e: e.get("t") in ("encryptionKey", "error"), 15, mark)
    assert done == {"t": "encryptionKey", "d": {"keyIndex": 1}}, cap.describe()
    before = viewer.video_frames
    assert stripes_seen(viewer.wait_video(30, 30)) and viewer.video_frames > before
    assert "MISSING_KEY" not in viewer.states_of(IDENTITY)
    assert cap.wait_event(lambda e: e.get("t") == "stats", 5, mark) is not None
    assert all(e["t"] != "state" for e in cap.snapshot()[mark:]), cap.describe()

    mark = len(cap.snapshot())
    cap.send("stop")
    assert cap.wait_state("stopped", 20, mark) is not None, cap.describe()
    assert cap.close() == 0
    for secret in (token, KEY, NEW_KEY, KEY.encode().hex()):
        assert cap.leaked(secret) == []


def resident_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


# Every rotation kept its key (and its encodings, kept for redaction) until the share stopped:
# about 27 KB each with keys of 1024 bytes, 13 MB over these 480. A replaced key is let go.
@pytest.mark.timeout(150)
def test_key_rotations_keep_no_history(livekit_server, room_name, capture):
    token = livekit_server.token(IDENTITY, room_name)
    cap = capture()

    def key(n: int) -> str:
        return (f"key {n} " + "of a channel rotated again and again " * 30)[:1024]

    cap.hide(token, *[key(n) for n in range(-1, 512)])
    cap.send("start", {"sourceId": "lab:canvas",
                       "publish": {"url": livekit_server.url, "token": token, "share": SHARE,
                                   "encryption": {"sharedKey": key(-1)}}})
    assert cap.wait_state("capturing", 45) is not None, cap.describe()

    def rotate(numbers) -> None:
        for n in numbers:
            mark = len(cap.snapshot())
            cap.send("setEncryptionKey", {"sharedKey": key(n), "keyIndex": n % 16})
            done = cap.wait_event(lambda e: e.get("t") in ("encryptionKey", "error"), 15, mark)
            assert done == {"t": "encryptionKey", "d": {"keyIndex": n % 16}}, cap.describe()

    rotate(range(32))  # every index holds a key of its own from here on
    before = resident_kib(cap.proc.pid)
    rotate(range(32, 512))
    grown = resident_kib(cap.proc.pid) - before
    assert grown < 4096, f"{grown} KiB more after 480 rotations"
    cap.send("stop")
    assert cap.wait_state("stopped", 20) is not None, cap.describe()
    assert cap.close() == 0
    for n in (-1, 0, 511):
        assert cap.leaked(key(n)) == []

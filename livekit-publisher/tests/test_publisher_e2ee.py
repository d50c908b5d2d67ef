"""End-to-end encrypted sessions against a real LiveKit server and real subscribers: only a
subscriber holding the shared key sees and hears the share; the key never reaches an output."""
import pytest

from livekit_rig import wait_until
from test_publisher_e2e import QUADRANTS, bar_position, quadrant_colours

pytestmark = pytest.mark.timeout(180)

KEY = "correct horse battery staple"
OTHER_KEY = "tr0ub4dor&3 is not it"


def shows_pattern(frame) -> bool:
    return quadrant_colours(frame) == QUADRANTS


def leaks(driver, *secrets) -> list[str]:
    texts = {"stdout": "".join(driver.stdout_lines), "stderr": driver.stderr()}
    return [name for name, text in texts.items() for s in secrets if s in text]


# 1080p: the engine's two layers; 720p: one layer, coded by the library's own encoder.
@pytest.mark.parametrize("share", ["1920 1080 30 6000", "1280 720 30 2500"])
def test_only_a_subscriber_with_the_key_sees_and_hears_the_share(livekit_server, room_name, make_subscriber,
                                                                 make_driver, share):
    token = livekit_server.token("publisher", room_name)
    d = make_driver(livekit_server.url, token, ice="", env={"LK_KEY": KEY, "Z445_TRACE": "1"})
    assert d.cmd(f"start_encrypted {share} 1") == {"ok": True}
    assert d.cmd("own") == {"own": share.startswith("1280")}
    viewers = {
        "key": make_subscriber(room_name, "publisher", identity="with-key", shared_key=KEY.encode()),
        "wrong": make_subscriber(room_name, "publisher", identity="wrong-key", shared_key=OTHER_KEY.encode()),
        "none": make_subscriber(room_name, "publisher", identity="no-e2ee"),
    }
    assert d.cmd("feed") == {"ok": True}

    # The server forwards both tracks and knows them only as encrypted media.
    p = livekit_server.published_participant(room_name, "publisher", "screen_share", "screen_share_audio")
    assert p, "the server never listed both tracks"
    assert sorted((t.name, t.encryption) for t in p.tracks) == [("screen_share", "gcm"), ("screen_share_audio", "gcm")]

    # With the key: the pattern, the moving bar and the 440 Hz tone.
    good = viewers["key"]
    frames = good.wait_video(20, 30)
    assert frames and shows_pattern(frames[-1]), "the key holder did not decode the pattern"
    assert len({bar_position(f) for f in frames} - {None}) >= 2, "the bar did not move"
    assert good.wait_audio(200, 20) and good.tone_fraction(440) > 0.5, good.tone_fraction(440)
    assert "OK" in good.states_of("publisher")

    # Without it, or with another key: media arrives, but nothing of the picture or the tone.
    for name in ("wrong", "none"):
        v = viewers[name]
        assert v.wait_audio(100, 20), f"{name}: no audio packets arrived at all"
        assert wait_until(lambda: v.inbound("screen_share")["bytes_received"] > 100_000, 20, 0.5), \
            f"{name}: {v.inbound('screen_share')}"
        assert not any(shows_pattern(f) for f in v.latest_frames()), f"{name}: decoded the pattern"
        assert v.tone_fraction(440) < 0.1, (name, v.tone_fraction(440))
    assert d.cmd("encryption_failed") == {"failed": False}

    assert d.cmd("stop") == {"ok": True}
    assert d.close() == 0
    assert leaks(d, KEY, KEY.encode().hex(), token) == []


def test_rotation_switches_the_share_to_the_new_key(livekit_server, room_name, make_subscriber, make_driver):
    token = livekit_server.token("publisher", room_name)
    d = make_driver(livekit_server.url, token, ice="", env={"LK_KEY": KEY})
    assert d.cmd("start_encrypted 1280 720 30 3000 0") == {"ok": True}
    rotated = make_subscriber(room_name, "publisher", identity="rotated", shared_key=KEY.encode())
    stale = make_subscriber(room_name, "publisher", identity="stale", shared_key=KEY.encode())
    assert d.cmd("feed") == {"ok": True}
    for v in (rotated, stale):
        assert shows_pattern(v.wait_video(10, 30)[-1])

    # The host app hands the new key to its viewers first, then to the helper.
    rotated.set_shared_key(OTHER_KEY.encode(), 1)
    assert d.cmd(f"setenv LK_KEY {OTHER_KEY}") == {"ok": True}
    assert d.cmd("set_key 1") == {"ok": True}
    assert wait_until(lambda: "MISSING_KEY" in stale.states_of("publisher"), 15, 0.2), stale.states_of("publisher")
    stale_count = stale.video_frames
    frames = rotated.wait_video(30, 30)
    assert shows_pattern(frames[-1]) and len({bar_position(f) for f in frames[-10:]} - {None}) >= 2
    assert stale.video_frames - stale_count <= 2, "a viewer without the new key still decodes"
    assert "MISSING_KEY" not in rotated.states_of("publisher")
    assert d.cmd("encryption_failed") == {"failed": False}

    assert d.cmd("stop") == {"ok": True}
    assert d.close() == 0
    assert leaks(d, KEY, OTHER_KEY, token) == []


@pytest.mark.parametrize("key, problem", [
    ("", "shorter than 8 bytes"),
    ("seven77", "shorter than 8 bytes"),
    ("k" * 1025, "longer than 1024 bytes"),
], ids=["empty", "7 bytes", "1025 bytes"])
def test_unusable_keys_are_refused_before_joining(livekit_server, room_name, make_driver, key, problem):
    token = livekit_server.token("publisher", room_name)
    d = make_driver(livekit_server.url, token, ice="", env={"LK_KEY": key})
    answer = d.cmd("start_encrypted 640 360 15 1000 0")
    assert answer == {"error": f"encryption key: {problem}"}
    assert livekit_server.participant(room_name, "publisher") is None
    assert d.close() == 0


def test_a_clear_session_takes_no_key(livekit_server, room_name, make_driver):
    token = livekit_server.token("publisher", room_name)
    d = make_driver(livekit_server.url, token, ice="", env={"LK_KEY": KEY})
    assert d.cmd("start 640 360 15 1000 0") == {"ok": True}
    assert d.cmd("set_key 1") == {"ok": False}
    assert d.cmd("encryption_failed") == {"failed": False}
    track = livekit_server.published_track(room_name, "publisher")
    assert track is not None and track.encryption == "none"
    assert d.cmd("stop") == {"ok": True}

"""The publisher library against a real LiveKit server and a real subscriber."""
import json
import time

import numpy as np
import pytest

from livekit_rig import wait_until

pytestmark = pytest.mark.timeout(180)

# Quadrant colours of the driver's pattern (RGB, roughly): red, green, blue, grey.
QUADRANTS = {(0, 0): "red", (0, 1): "green", (1, 0): "blue", (1, 1): "grey"}


def dominant(rgb):
    r, g, b = (float(x) for x in rgb)
    if max(r, g, b) - min(r, g, b) < 40:
        return "grey"
    return ("red", "green", "blue")[int(np.argmax([r, g, b]))]


def quadrant_colours(frame):
    rgba = np.frombuffer(frame.rgba, dtype=np.uint8).reshape(frame.height, frame.width, 4)
    out = {}
    for (qy, qx), _ in QUADRANTS.items():
        row = rgba[frame.height // 4 + qy * frame.height // 2]
        cols = row[qx * frame.width // 2:(qx + 1) * frame.width // 2, :3]
        out[(qy, qx)] = dominant(np.median(cols, axis=0))  # the moving bar is a small minority
    return out


def bar_position(frame):
    row = np.asarray(frame.luma[frame.height // 4], dtype=np.int32)
    bright = np.nonzero(row > 200)[0]
    return float(bright.mean()) / frame.width if bright.size else None


def test_screen_share_with_audio_reaches_a_subscriber(livekit_server, room_name, make_subscriber, make_driver):
    token = livekit_server.token("publisher", room_name)
    d = make_driver(livekit_server.url, token, ice="",
                    env={"Z445_TRACE": "1", "QUORVIX_CAPTURE_TIMING": "1"})
    assert d.cmd("start 1920 1080 30 6000 1") == {"ok": True}
    assert d.cmd("connected") == {"connected": True}
    # The layers the engine really sends: its own screen-share low layer under ours.
    assert d.cmd("config") == {"layers": [[960, 540, 3, 150], [1920, 1080, 30, 6000]]}

    sub = make_subscriber(room_name, "publisher")
    assert d.cmd("feed") == {"ok": True}

    # What the server lists.
    p = livekit_server.published_participant(room_name, "publisher", "screen_share", "screen_share_audio")
    assert p, "the server never listed both tracks"
    video, audio = p.track("screen_share"), p.track("screen_share_audio")
    assert (video.kind, video.source, video.mime_type.lower()) == ("video", "screen_share", "video/h264")
    assert video.simulcast and len(video.layers) == 2
    assert (video.width, video.height) == (1920, 1080)
    assert (audio.kind, audio.source) == ("audio", "screen_share_audio")
    assert video.stream == audio.stream == "screen", (video.stream, audio.stream)  # one stream: lip-synced

    # What a real subscriber decodes: the pattern's colours, and the bar moving.
    frames = sub.wait_video(20, 30)
    assert len(frames) >= 2, "no video decoded"
    first, last = frames[0], frames[-1]
    assert quadrant_colours(last) == QUADRANTS
    positions = {bar_position(f) for f in frames}
    assert len(positions - {None}) >= 2, "the moving bar did not move"
    for n in (1, 7, 4800, 48000, 1000000):  # sizes the engine takes only as 10 ms blocks (the rest waits)
        assert d.cmd(f"push_audio {n}") == {"ok": True}
    assert sub.wait_audio(50, 20), "no audio received"
    assert sub.audio_peak > 1000, "audio arrived silent"

    # Statistics.
    b1 = d.cmd("bytes")["bytes"]
    assert wait_until(lambda: d.cmd("bytes")["bytes"] > b1, 10, 0.2)
    layers = d.cmd("layers 4")
    assert layers["n"] == 2
    by_rid = {l["rid"]: l for l in layers["layers"]}
    assert set(by_rid) == {"q", "h"}
    h = by_rid["h"]
    assert (h["width"], h["height"]) == (1920, 1080) and h["fps"] > 0 and h["frames"] > 0 and h["active"]
    assert wait_until(lambda: d.cmd("layers 4")["layers"][0]["aob"] > 0, 10, 0.5), "no available outgoing bit rate"
    one = d.cmd("layers 1")
    assert one["n"] == 1 and one["layers"][0]["rid"] == layers["layers"][0]["rid"]

    # The timing report comes 5 s after the first push.
    assert wait_until(lambda: "T597_PUBLISHER" in d.stderr(), 15, 0.2)

    # A removal on the server side is noticed.
    livekit_server.remove_participant(room_name, "publisher")
    assert wait_until(lambda: not d.cmd("connected")["connected"], 15, 0.2), "still connected after removal"
    assert d.cmd("stop") == {"ok": True}
    assert d.close() == 0

    err = d.stderr()
    assert "Z445 layer rid=h 1920x1080 fps=" in err
    # The engine's own record of the degradation preference it applied reached the sink.
    assert any(l.startswith("Z445 sdk ") and "degradation" in l for l in err.splitlines()), err[-2000:]
    line = next(l for l in err.splitlines() if l.startswith("T597_PUBLISHER"))
    assert all(f" {s}[n=" in line for s in ("capture_frame", "publisher_alloc", "publisher_copy"))
    assert token not in err and livekit_server.api_secret not in err
    assert all(json.loads(l) is not None for l in d.stdout_lines), "stdout carries only answers"


def test_held_pictures_reach_a_subscriber_whole_and_a_stop_drops_the_rest(livekit_server, room_name,
                                                                          make_subscriber, make_driver):
    # The hold copies each picture (the caller's buffer is gone after the push) and sends it later
    # from a thread of its own; a stop must not send into the room it is leaving.
    token = livekit_server.token("holder", room_name)
    d = make_driver(livekit_server.url, token, ice="[]")
    assert d.cmd("start 640 360 15 800 1") == {"ok": True}
    assert d.cmd("delay 1001") == {"ok": False}
    assert d.cmd("delay 300") == {"ok": True}
    sub = make_subscriber(room_name, "holder")
    assert d.cmd("feed") == {"ok": True}
    frames = sub.wait_video(20, 20)
    assert len(frames) >= 2, "no held picture arrived"
    assert quadrant_colours(frames[-1]) == QUADRANTS
    assert len({bar_position(f) for f in frames} - {None}) >= 2, "the pictures did not move on"
    assert d.cmd("delay 0") == {"ok": True}
    n = sub.video_frames
    assert wait_until(lambda: sub.video_frames > n + 5, 20, 0.1), "pictures stopped once the hold was lifted"
    assert d.cmd("delay 1000") == {"ok": True}
    assert d.cmd("stop") == {"ok": True}   # pictures still held are dropped with the session
    assert d.close() == 0


def test_audio_leaves_as_it_is_pushed(livekit_server, room_name, make_subscriber, make_driver):
    """The engine sends our audio as we push it, on no clock of its own: a viewer's lip sync takes
    the time an audio packet is sent for the time it was recorded, so every wait for such a clock
    (an engine-side queue ticking every 10 ms, padding with silence when it runs dry) puts the sound
    that much behind the picture. Counted in 20 ms packets at a real subscriber: nothing between
    pushes, and exactly one packet per two 10 ms blocks pushed."""
    token = livekit_server.token("pusher", room_name)
    d = make_driver(livekit_server.url, token, ice="[]")
    assert d.cmd("start 640 360 15 500 1") == {"ok": True}
    sub = make_subscriber(room_name, "pusher")
    assert sub.wait_track("screen_share_audio", 20), "the audio track was not subscribed"

    def packets():
        return sub.inbound("screen_share_audio")["packets_received"]
    # Until the subscriber's receiver runs, what is pushed may not reach it: push until it does.
    assert wait_until(lambda: d.cmd("push_audio 960") == {"ok": True} and packets() > 0, 20, 0.2), "no audio arrived"
    for n in (960, 4800, 48000):   # 2, 10 and 100 blocks: an even count, so no half packet waits
        time.sleep(1)              # anything still in flight arrives; a clock's silence would too
        before = packets()
        time.sleep(1)
        assert packets() == before, "audio was sent while nothing was pushed"
        assert d.cmd(f"push_audio {n}") == {"ok": True}
        assert wait_until(lambda: packets() >= before + n // 960, 20, 0.1), (packets(), before, n)
        time.sleep(1)
        assert packets() == before + n // 960, (packets(), before, n)
    assert d.cmd("stop") == {"ok": True}


def test_small_session_sends_one_layer_and_frees_its_threads(livekit_server, room_name, make_driver):
    token = livekit_server.token("small", room_name)
    d = make_driver(livekit_server.url, token, ice="[]")
    base = None
    for _ in range(2):
        assert d.cmd("start 1280 720 15 1000 0") == {"ok": True}
        assert d.cmd("config") == {"layers": [[1280, 720, 15, 1000]]}
        assert d.cmd("feed") == {"ok": True}
        # Shapes the engine cannot take as they are (short strides) or that differ from the source.
        for shape in ("1280 720 1280 1278", "1280 720 1279 1280", "1 1 1 2", "3 3 3 3", "1921 1081 1921 1922",
                      "3840 2160 3840 3840"):
            assert d.cmd(f"push {shape}") == {"ok": True}
        assert d.cmd("push_audio 4800") == {"ok": True}  # a session without audio ignores it
        got = wait_until(lambda: (lambda r: r if r["n"] == 1 and r["layers"][0]["frames"] > 0 else None)(d.cmd("layers 4")), 15, 0.3)
        assert got and got["layers"][0]["rid"] == "single"
        assert d.cmd("stop") == {"ok": True}
        if base is None:
            base = d.cmd("threads")["threads"]
    # The second session left no more threads behind than the first (its runtime is gone).
    assert wait_until(lambda: d.cmd("threads")["threads"] <= base, 10, 0.2), (base, d.cmd("threads"))
    assert livekit_server.participant(room_name, "small") is None or wait_until(
        lambda: livekit_server.participant(room_name, "small") is None, 10, 0.2)


def test_start_failures_return_messages_and_leave_nothing_running(livekit_server, room_name, make_driver):
    from livekit_rig import free_port

    good = livekit_server.token("failing", room_name)
    refused = livekit_server.token("failing", room_name, secret="x" * 48)
    cases = [  # url, token, ICE text, what the message must say
        (f"ws://127.0.0.1:{free_port()}", good, "", ""),
        (livekit_server.url, refused, "", "401"),
        (livekit_server.url, good, '[{"urls": 5, "credential": "icepass"}]', "iceServers: "),
        (livekit_server.url, good, '[{"urls": "turn:x", "credential": "icepass"} nope', "iceServers: "),
        (livekit_server.url, good, '[{"urls": [], "credential": "icepass"}]', "iceServers: "),
    ]
    d = make_driver(livekit_server.url, good)
    threads = []
    for url, token, ice, expected in cases:
        for name, value in (("LK_URL", url), ("LK_TOKEN", token), ("LK_ICE", ice)):
            assert d.cmd(f"setenv {name} {value}") == {"ok": True}
        r = d.cmd("start 1920 1080 30 4000 1", timeout=90)  # bounded wait
        assert r.get("error"), r
        assert expected in r["error"], r
        if expected == "iceServers: ":
            assert r["error"].startswith(expected) and "line 1" in r["error"] and "column" in r["error"], r
        for secret in (token, "icepass"):
            assert secret not in r["error"]
        if not threads:
            threads.append(d.cmd("threads")["threads"])
    # Failed starts leave no thread behind (the engine's own process-wide ones start with the first).
    assert wait_until(lambda: d.cmd("threads")["threads"] <= threads[0], 10, 0.2), (threads, d.cmd("threads"))
    assert d.close() == 0
    err = d.stderr()
    assert good not in err and refused not in err and "icepass" not in err
    assert livekit_server.participant(room_name, "failing") is None


def test_sizes_the_engine_cannot_take_are_refused_before_it_sees_them(livekit_server, room_name, make_driver):
    # The engine aborts the process on a side below 4 and sends nothing below 16.
    token = livekit_server.token("tiny", room_name)
    d = make_driver(livekit_server.url, token)
    for w, h in ((2, 2), (1920, 2), (2, 1080), (4, 4), (1920, 15)):
        r = d.cmd(f"start {w} {h} 15 1000 0")
        assert r == {"error": f"invalid video size {w}x{h}: each side must be at least 16 pixels"}, r
        assert livekit_server.participant(room_name, "tiny") is None
    # The engine was never started: its process-wide threads would outlive a failed start.
    assert wait_until(lambda: d.cmd("threads")["threads"] == 1, 10, 0.2), d.cmd("threads")
    assert d.cmd("start 16 16 15 1000 0") == {"ok": True}
    assert d.cmd("config") == {"layers": [[16, 16, 15, 1000]]}
    assert d.cmd("feed") == {"ok": True}
    assert wait_until(lambda: any(l["frames"] > 0 for l in d.cmd("layers")["layers"]), 20, 0.3), d.cmd("layers")
    assert d.cmd("stop") == {"ok": True}
    assert d.close() == 0


def test_frames_the_engine_cannot_take_are_dropped(livekit_server, room_name, make_driver):
    # A frame below 4 pixels on a side aborts the engine whatever size the session has; below
    # 16 the encoder sends nothing.
    token = livekit_server.token("tiny-frames", room_name)
    d = make_driver(livekit_server.url, token)
    assert d.cmd("start 1280 720 15 1000 0") == {"ok": True}
    assert d.cmd("feed") == {"ok": True}
    for _ in range(20):
        for shape in ("2 2 2 2", "1 1 1 2", "1920 2 1920 1920", "3 1080 4 4", "8 8 8 8", "15 720 16 16"):
            assert d.cmd(f"push {shape}") == {"ok": True}
    def frames():
        return sum(layer["frames"] for layer in d.cmd("layers")["layers"])
    before = wait_until(lambda: frames() or None, 15, 0.3)
    assert before, d.cmd("layers")
    assert wait_until(lambda: frames() > before, 15, 0.3), d.cmd("layers")
    assert d.cmd("stop") == {"ok": True}
    assert d.close() == 0


def test_refused_audio_publication_fails_the_start_and_leaves_the_room(livekit_server, room_name, make_driver):
    from datetime import timedelta

    from livekit import api

    # A token that may publish a screen share but no screen-share audio.
    grants = api.VideoGrants(room_join=True, room=room_name, can_publish=True, can_subscribe=False,
                             can_publish_sources=["screen_share"])
    token = (api.AccessToken(livekit_server.api_key, livekit_server.api_secret).with_identity("no-audio")
             .with_grants(grants).with_ttl(timedelta(minutes=10)).to_jwt())
    d = make_driver(livekit_server.url, token)
    r = d.cmd("start 1920 1080 30 4000 1", timeout=120)
    assert r.get("error"), r
    assert token not in r["error"]
    # The half-built session disconnected before start returned: the server lets it go.
    assert wait_until(lambda: livekit_server.participant(room_name, "no-audio") is None, 15, 0.2)
    # Without audio the same token works.
    assert d.cmd("start 1920 1080 30 4000 0") == {"ok": True}
    assert d.cmd("stop") == {"ok": True}
    assert d.close() == 0


# Odd sizes the engine aligns before it encodes: what lk_publisher_video_config reports must be
# what the engine's own statistics say it sends.
# Above 1920x1080 the engine sends the pushed size, not the capped one it was told about.
@pytest.mark.parametrize("size", [(1366, 768), (1282, 722), (1001, 999), (1300, 731), (721, 1079), (1001, 555),
                                  (2560, 1600), (1280, 2000)],
                         ids=lambda s: f"{s[0]}x{s[1]}")
def test_configured_layers_are_the_sizes_really_sent(livekit_server, room_name, make_driver, size):
    token = livekit_server.token(f"sizes-{size[0]}x{size[1]}", room_name)
    d = make_driver(livekit_server.url, token)
    assert d.cmd(f"start {size[0]} {size[1]} 15 3000 0") == {"ok": True}
    config = [tuple(layer[:2]) for layer in d.cmd("config")["layers"]]
    assert d.cmd("feed") == {"ok": True}

    def sent():
        layers = [l for l in d.cmd("layers")["layers"] if l["width"] > 0 and l["frames"] > 0]
        return sorted((l["width"], l["height"]) for l in layers) if len(layers) == len(config) else None
    seen = wait_until(sent, 30, 0.5)
    assert seen is not None, d.cmd("layers")
    assert sorted(config) == seen
    assert d.cmd("stop") == {"ok": True}

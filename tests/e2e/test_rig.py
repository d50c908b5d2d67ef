"""The rig itself: a Python LiveKit publisher pushes the stripe pattern and a tone through the real
server, and the rig's subscriber must decode the same pixels and hear the tone."""
import asyncio
import math
import threading

import numpy as np
import pytest

import livekit_rig

W, H, FPS = 320, 180, 15


def _publish_pattern(server, room, identity, stop: threading.Event, ready: threading.Event, errors):
    from livekit import rtc

    async def run():
        r = rtc.Room()
        await r.connect(server.url, server.token(identity, room), rtc.RoomOptions(auto_subscribe=False))
        try:
            video = rtc.VideoSource(W, H, is_screencast=True)
            await r.local_participant.publish_track(
                rtc.LocalVideoTrack.create_video_track("pattern", video),
                rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE,
                                        video_codec=rtc.VideoCodec.H264, simulcast=False))
            audio = rtc.AudioSource(48000, 2, queue_size_ms=100)
            await r.local_participant.publish_track(
                rtc.LocalAudioTrack.create_audio_track("tone", audio),
                rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE_AUDIO, dtx=False))
            ready.set()
            chroma = bytes([128]) * (2 * (W // 2) * (H // 2))
            t = np.arange(480)
            n = 0
            while not stop.is_set():
                n += 1
                y = livekit_rig.stripe_luma(W, H, n).tobytes()
                video.capture_frame(rtc.VideoFrame(W, H, rtc.VideoBufferType.I420, y + chroma),
                                    timestamp_us=n * 1_000_000 // FPS)
                for k in range(7):  # ~66 ms of tone per frame
                    s = (8000 * np.sin(2 * math.pi * 440 * (t + 480 * (7 * n + k)) / 48000)).astype(np.int16)
                    pcm = np.repeat(s, 2).tobytes()
                    await audio.capture_frame(rtc.AudioFrame(pcm, 48000, 2, 480))
                await asyncio.sleep(1 / FPS)
        finally:
            await r.disconnect()

    try:
        asyncio.run(run())
    except Exception as e:  # surfaced by the test, without the credentials
        errors.append(livekit_rig.redact(f"{type(e).__name__}: {e}", server.api_secret))
        ready.set()


@pytest.mark.timeout(90)
def test_subscriber_decodes_the_pattern_a_publisher_pushes(livekit_server, room_name, make_subscriber, tmp_path):
    stop, ready, errors = threading.Event(), threading.Event(), []
    pub = threading.Thread(target=_publish_pattern,
                           args=(livekit_server, room_name, "pattern-pub", stop, ready, errors))
    pub.start()
    try:
        assert ready.wait(30) and not errors, errors
        sub = make_subscriber(room_name, "pattern-pub")

        p = livekit_rig.wait_until(lambda: livekit_server.participant(room_name, "pattern-pub"), 10)
        assert p is not None
        video = p.track("pattern")
        assert (video.source, video.mime_type.lower()) == ("screen_share", "video/h264")
        assert p.track("tone").source == "screen_share_audio"

        frames = sub.wait_video(count=20, timeout=30)
        assert len(frames) >= 6, f"only {sub.video_frames} frames decoded"
        fits = [livekit_rig.fit_stripes(f.luma) for f in frames[-6:]]
        for f, fit in zip(frames[-6:], fits):
            assert (f.width, f.height) == (W, H)
            assert fit.match >= 0.9, fit
            assert abs(fit.dark - livekit_rig.DARK) < 20 and abs(fit.light - livekit_rig.LIGHT) < 20, fit
        steps = livekit_rig.stripe_motion([fit.phase for fit in fits])
        # Bars move left in whole 4-pixel steps (a dropped frame makes a bigger step).
        assert all(s > 0 and s % livekit_rig.STEP in (0, 1, 3) for s in steps), steps

        assert sub.wait_audio(frames=20, timeout=20), f"only {sub.audio_frames} audio frames"
        assert sub.audio_rate == 48000 and sub.audio_channels == 2
        assert sub.audio_peak > 2000, sub.audio_peak

        png = sub.save_png(tmp_path / "frame.png")
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    finally:
        stop.set()
        pub.join(20)


def _tone(seconds, amplitude=8000.0, hz=440.0):
    return amplitude * np.sin(2 * np.pi * hz * np.arange(int(48000 * seconds)) / 48000)


def _noise_with_a_tonal_burst(seconds=3.0):
    """Quiet noise and one loud 20 ms burst near 440 Hz: how encrypted audio decoded without its
    key can sound. Over the last second the burst holds most of the energy, and much of it
    within 20 Hz of 440 Hz."""
    x = np.random.default_rng(7).normal(0, 100, int(48000 * seconds))
    burst = _tone(0.02, 20000) * np.hanning(960)
    x[-24000:-24000 + 960] += burst
    return x


def _jumps(x, every=24000, skip=37):
    """The tone as a jitter buffer may play it: every half second, `skip` samples left out."""
    return np.concatenate([x[i:i + every - skip] for i in range(0, x.size, every)])


@pytest.mark.parametrize("samples, low, high", [
    (_tone(2), 0.95, 1.0),
    (np.concatenate([np.zeros(12000), _tone(1.5)]), 0.95, 1.0),  # silence before the tone counts not
    (_jumps(_tone(3)), 0.8, 1.0),
    (_noise_with_a_tonal_burst(), 0.0, 0.02),
    (np.random.default_rng(1).normal(0, 5000, 48000 * 3), 0.0, 0.02),
    (_tone(2, hz=500), 0.0, 0.05),
    (np.zeros(48000), 0.0, 0.0),
    ([], 0.0, 0.0),
], ids=["tone", "tone after silence", "tone with jumps", "noise with a tonal burst", "loud noise",
        "another tone", "silence", "nothing"])
def test_tone_fraction_tells_the_tone_from_noise(samples, low, high):
    assert low <= livekit_rig.tone_fraction(samples, 440) <= high


def test_png_writer_round_trips_through_zlib(tmp_path):
    import struct
    import zlib

    w, h = 3, 2
    rgba = bytes(range(w * h * 4))
    data = livekit_rig.write_png(tmp_path / "x.png", rgba, w, h).read_bytes()
    ihdr = data[16:29]
    assert struct.unpack(">IIBBBBB", ihdr) == (w, h, 8, 6, 0, 0, 0)
    idat_len = struct.unpack(">I", data[33:37])[0]
    rows = zlib.decompress(data[41:41 + idat_len])
    assert rows == b"".join(b"\x00" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))
    with pytest.raises(ValueError):
        livekit_rig.write_png(tmp_path / "bad.png", rgba[:-1], w, h)


def test_server_start_survives_a_picked_port_taken_before_it_binds():
    """A port is free when picked but not reserved; another process can bind it first."""
    import socket

    server = livekit_rig.LiveKitServer()
    taken = server.rtc_tcp_port
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", taken))
    blocker.listen()
    try:
        server.start()
        assert server.rtc_tcp_port != taken
        server.token("someone", "room")  # answers with the key it was given

        # A restart keeps its ports: it waits for the one held by someone else to come free.
        server.kill()
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the old server's TIME_WAIT
        squatter.bind(("127.0.0.1", server.port))
        squatter.listen()
        threading.Timer(1.5, squatter.close).start()
        server.restart()
        import urllib.request
        with urllib.request.urlopen(server.http_url + "/", timeout=5) as r:
            assert r.status == 200
    finally:
        blocker.close()
        server.close()


def test_every_thread_and_child_of_the_run_is_in_its_own_network(isolated_network, livekit_server, room_name,
                                                                 make_subscriber):
    """As root the run has a network namespace of its own with no way out: the engine's threads
    (a subscriber has joined, so the Python SDK's are running) and the processes the tests start
    (the server) are inside it too, not only the thread that entered it."""
    import os

    if os.geteuid() != 0 or os.environ.get("QUORVIX_NETNS") == "0":
        pytest.skip("the run is isolated only as root")
    assert isolated_network, "running as root, yet the run stayed in the machine's network"
    own = os.readlink("/proc/self/ns/net")
    assert own != os.readlink(f"/proc/{os.getppid()}/ns/net"), "the run shares its parent's network"
    make_subscriber(room_name, "nobody")
    for task in os.listdir("/proc/self/task"):
        assert os.readlink(f"/proc/self/task/{task}/ns/net") == own, f"thread {task} is outside"
    assert os.readlink(f"/proc/{livekit_server._proc.pid}/ns/net") == own
    with open("/proc/self/net/dev") as dev:  # the interfaces of this process's namespace
        links = {line.split(":")[0].strip() for line in dev.readlines()[2:]}
    assert links <= {"lo", "qvx0", "qvx1"}

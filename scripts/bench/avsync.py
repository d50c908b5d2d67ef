"""Lip sync of our X11 share with "system-mix" audio, measured at a real viewer (figures, no
thresholds: the machine is shared). Run through scripts/bench-avsync.sh.

A flasher turns a full-screen window white and, at the same instant, starts a 1 kHz beep in a
low-latency playback stream of the audio server (the helper hears it through the sink's monitor),
every 1.5 s. A Python SDK viewer notes when the white picture and the beep reach it: video frames as
the engine hands them over, audio as the engine's playout pulls it (10 ms blocks). Rounds run with
the server's `room.sync_streams` on and off; with it on, the viewer's engine gets both tracks as
one media stream and may delay one to meet the other. With --browser, headless Chromium views too
and plays into an audio server of its own, whose sink a recorder taps: "heard" is what a person at
that viewer hears, against the picture at its expected display time.

  avsync.py [--events 15] [--modes on off] [--browser] [--reference] [--before DIR]
                  [--holds MS ...]
  avsync.py flash LOGFILE N          (internal: the flasher)
"""
from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench import HELPER, ROOT  # noqa: E402  (and the test rigs on the path)

W, H, FPS = 1280, 720, 30
EVERY = 1.5      # seconds between events
FLASH = 0.3      # white for this long
BEEP = 0.12      # beep length
RATE = 48000


def flash(log_path: str, events: int, busy: bool = False) -> None:
    from bench.xlib import simple_window

    x, d, win, gc = simple_window(W, H, "flash")

    def fill(colour):
        x.XSetForeground(d, gc, colour)
        x.XFillRectangle(d, win, gc, 0, 0, W, H)
        x.XSync(d, 0)

    fill(0)
    # A low-latency playback stream that gets only the beeps: fed silence between them, any stall
    # of this writer or an underrun of the stream would queue that much more sound ahead of the
    # next beep for good (pacat's pipe holds most of a second), and the beep would reach the sink
    # ever later. Between beeps the stream runs dry and starts again on the next one.
    play = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                             "--latency-msec=10", "--stream-name=avsync-beep"], stdin=subprocess.PIPE)
    beep = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 1000 * i / RATE)))
                    for i in range(int(BEEP * RATE)))
    start = time.monotonic() + 2.0
    n = 0
    white_until = None
    with open(log_path, "w", buffering=1) as log:
        tick = time.monotonic()
        n_tick = 0
        while n < events or white_until:
            tick += 0.01
            now = time.monotonic()
            if n < events and now >= start + n * EVERY:
                play.stdin.write(beep)
                play.stdin.flush()
                fill(0xFFFFFF)
                log.write(f"{n} {now:.6f} {time.time():.6f}\n")
                white_until = now + FLASH
                n += 1
            if white_until and now >= white_until:
                fill(0)
                white_until = None
            if busy and n_tick % 3 == 0:
                # A corner that changes at 30 fps keeps the video flowing (the middle is measured).
                x.XSetForeground(d, gc, (n_tick * 2654435761) & 0x7F7F7F)
                x.XFillRectangle(d, win, gc, 0, 0, 64, 64)
                x.XSync(d, 0)
            n_tick += 1
            left = tick - time.monotonic()
            if left > 0:
                time.sleep(left)
            elif left < -0.05:
                tick = time.monotonic()
    play.stdin.close()
    play.wait(5)


def make_viewer():
    from bench.viewers import LumaViewer

    class OnsetViewer(LumaViewer):
        """Notes when the picture turns white and when the beep starts, as the engine hands them over."""

        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.video_on: list[float] = []
            self.audio_on: list[float] = []
            self._bright = False
            self._run = 0
            self.levels: list[tuple[float, float, float]] = []

        def on_luma(self, now, y, stride, width, height):
            mid = y.reshape(height, stride)[height // 4: 3 * height // 4: 8, width // 4: 3 * width // 4: 8]
            bright = float(mid.mean()) > 128
            with self._lock:
                self.video_frames += 1
                if bright and not self._bright:
                    self.video_on.append(now)
                self._bright = bright

        async def _read_audio(self, track):
            import numpy as np
            from livekit import rtc

            stream = rtc.AudioStream(track, loop=self._loop, sample_rate=48000, num_channels=1)
            self._streams.append(stream)
            async for event in stream:
                now = time.monotonic()
                f = event.frame
                pcm = np.frombuffer(bytes(f.data), dtype=np.int16).astype(np.float32)
                n = pcm.size
                # The 1 kHz share of the block, so that codec noise does not count as a beep.
                t = np.arange(n) / f.sample_rate
                c = float(np.abs(np.dot(pcm, np.exp(-2j * np.pi * 1000 * t)))) * 2 / max(1, n)
                loud = c > 2000
                with self._lock:
                    self.audio_frames += 1
                    self.levels.append((now, n / f.sample_rate, c))
                    # An onset: the first loud block of a run of at least four (the beep is 12).
                    self._run = self._run + 1 if loud else 0
                    if self._run == 4:
                        t0, dur, _ = self.levels[-4]
                        self.audio_on.append(t0)
    return OnsetViewer


class SinkTap:
    """Records the sink's monitor beside the helper (a low-latency parec) and notes when each beep's
    first samples reached the sink: the start of the audio path, on the same clock as the events."""

    def __init__(self, env, device="quorvix_null.monitor"):
        import threading
        self.proc = subprocess.Popen(["parec", "-d", device, "--latency-msec=5", "--raw",
                                      "--format=s16le", f"--rate={RATE}", "--channels=1"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.arrivals: list[tuple[float, int]] = []   # (arrival time, samples received so far)
        self.pcm = bytearray()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            b = os.read(fd, 4096)
            if not b:
                return
            now = time.monotonic()
            self.pcm += b
            self.arrivals.append((now, len(self.pcm) // 2))

    def onsets(self):
        """Times at which a 1 kHz run of at least four 10 ms blocks started; each sample's time is
        the earliest its later arrivals allow (an arrival is never before the sample was there)."""
        import numpy as np
        pcm = np.frombuffer(bytes(self.pcm[: len(self.pcm) // 2 * 2]), dtype=np.int16).astype(np.float32)
        block = RATE // 100
        t = np.arange(block) / RATE
        probe = np.exp(-2j * np.pi * 1000 * t)
        out, run = [], 0
        # Step by 1 ms so that an onset is found to within a millisecond.
        step = RATE // 1000
        i = 0
        while i + block <= pcm.size:
            # Half the beep's level: the window is half full, the onset is its middle.
            loud = abs(np.dot(pcm[i:i + block], probe)) * 2 / block > 6000
            if loud:
                run += 1
                if run == 1:
                    start = i + block // 2
                if run == 40:   # 40 ms of tone
                    later = [a - (n - start) / RATE for a, n in self.arrivals if n >= start]
                    later = later[:200]
                    if later:
                        out.append(min(later))
            else:
                run = 0
            i += step
        return out

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class ChromiumShare:
    """The reference publisher: Chromium shares the screen (getDisplayMedia) and the sink's monitor
    (getUserMedia of the audio server's default source), both tracks in the stream "screen", through
    LiveKit's web client (scripts/bench_chromium_share.cjs). Stands in for the helper's process."""

    def __init__(self, url, token, env):
        self.args = ["node", str(ROOT / "scripts" / "bench_chromium_share.cjs"), url, token, "2000", "audio"]
        self.env = env
        self.proc = None

    def hide(self, *secrets):
        pass

    def start(self):
        # Chromium lists no monitor sources: a plain source that passes the monitor's blocks on.
        for cmd in (["pactl", "load-module", "module-remap-source", "master=quorvix_null.monitor",
                     "source_name=avsync_monitor"], ["pactl", "set-default-source", "avsync_monitor"]):
            subprocess.run(cmd, env=self.env, check=True, stdout=subprocess.DEVNULL)
        self.proc = subprocess.Popen(self.args, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("published"):
            self.close()
            raise RuntimeError("the browser did not publish: " + line.strip()[:200])

    def stderr_text(self):
        return ""

    def close(self):
        import livekit_rig
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        livekit_rig.stop_processes([self.proc], timeout=15)


class ViewerSpeaker:
    """An audio server of the Chromium viewer's own, playing into a null sink whose monitor a tap
    records: the sound as the page's audio element plays it, which is what a viewer hears (the
    page's WebAudio tap adds buffers of its own)."""

    def __init__(self):
        import livekit_rig
        self.dir = tempfile.TemporaryDirectory(prefix="quorvix-avsync-speaker-")
        socket = os.path.join(self.dir.name, "native")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", "module-null-sink sink_name=speaker",
             "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1"],
            env={**os.environ, "PULSE_RUNTIME_PATH": self.dir.name, "HOME": self.dir.name},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = {**os.environ, "PULSE_SERVER": "unix:" + socket}
        if not livekit_rig.wait_until(lambda: os.path.exists(socket), 10, 0.05):
            self.close()
            raise RuntimeError("the viewer's audio server did not start")
        self.tap = SinkTap(self.env, "speaker.monitor")

    def close(self):
        import livekit_rig
        procs = [self.proc] + ([self.tap.proc] if hasattr(self, "tap") else [])
        livekit_rig.stop_processes(procs)
        self.dir.cleanup()


def pair(events: list[float], onsets: list[float], window=0.8):
    """For each event time, the first onset within `window` after it (None if none)."""
    out = []
    for e in events:
        cand = [o for o in onsets if e <= o < e + window]
        out.append(cand[0] if cand else None)
    return out


def run(args) -> None:
    import livekit_rig
    from capture_proc import CaptureProcess
    from x11_harness import Desktop

    exe = HELPER

    class Server(livekit_rig.LiveKitServer):
        def __init__(self, sync):
            super().__init__()
            self.sync = sync

        def config(self):
            return {**super().config(), "room": {"sync_streams": self.sync}}

    results = []
    # (name, program, its environment): this build once per picture hold asked for.
    builds = [("this", exe, {})] if not args.holds else \
        [(f"this hold {ms} ms", exe, {"QUORVIX_AV_HOLD_MS": str(ms)}) for ms in args.holds]
    if args.before:
        builds.append(("before", pathlib.Path(args.before) / "bin" / "quorvix-capture", {}))
    if args.reference:
        builds.append(("chromium", None, {}))
    for mode, (build, exe, build_env) in [(m, b) for m in args.modes for b in builds]:
        desk = Desktop(screen=f"{W}x{H}x24")
        tmp = tempfile.TemporaryDirectory(prefix="quorvix-avsync-")
        log = pathlib.Path(tmp.name) / "events.txt"
        procs = []
        closers = []
        try:
            env = {**os.environ, **desk.env}
            tap = SinkTap(env)
            procs.append(tap.proc)
            with Server(mode == "on") as server:
                room = f"avsync-{mode}"
                identity = "pub-chromium" if exe is None else "pub-ours"
                token = server.token(identity, room)
                cap = ChromiumShare(server.url, token, env) if exe is None else CaptureProcess(exe, env={**desk.env, **args.env, **build_env})
                cap.hide(token, server.api_secret)
                try:
                    if exe is not None:
                        cap.share_first_display(server.url, token, {"width": W, "height": H, "fps": FPS,
                                                                    "maxBitrateKbps": 2000}, audio="system-mix")
                    else:
                        cap.start()
                    browser = None
                    if args.browser:
                        speaker = ViewerSpeaker()
                        closers.append(speaker.close)
                        btoken = server.token("browser-viewer", room, publish=False)
                        browser = subprocess.Popen(["node", str(ROOT / "scripts" / "avsync_viewer.mjs"), server.url,
                                                    str(args.events * EVERY + 12)],
                                                   env={**speaker.env, "LK_TOKEN": btoken}, stdout=subprocess.PIPE,
                                                   text=True)
                        procs.append(browser)
                        if "joined" not in (browser.stdout.readline() or ""):
                            raise RuntimeError("the browser viewer did not join")
                    viewer = make_viewer()(server, room, identity, identity="viewer").start()
                    try:
                        # A still screen sends no frames: only the audio shows that the viewer is in.
                        if not livekit_rig.wait_until(lambda: viewer.audio_frames > 50, 40, 0.2):
                            raise RuntimeError(f"the viewer got no audio ({viewer.video_frames} video frames)")
                        time.sleep(1)
                        flasher = subprocess.Popen([sys.executable, __file__, "flash", str(log), str(args.events),
                                                    "busy" if args.busy else "still"], env=env)
                        procs.append(flasher)
                        flasher.wait(args.events * EVERY + 30)
                        time.sleep(1.5)
                        events = [float(l.split()[1]) for l in log.read_text().splitlines()]
                        v = pair(events, viewer.video_on)
                        a = pair(events, viewer.audio_on)
                        offs = [(ai - vi) * 1000 for vi, ai in zip(v, a) if vi and ai]
                        vg = [(vi - e) * 1000 for e, vi in zip(events, v) if vi]
                        ag = [(ai - e) * 1000 for e, ai in zip(events, a) if ai]
                        sk = pair(events, tap.onsets())
                        sg = [(si - e) * 1000 for e, si in zip(events, sk) if si]
                        # From the sink to the viewer: our capture, the engine, the network and the
                        # viewer's jitter buffer.
                        # Each viewer onset paired with the sink's, whose beep may reach the sink late.
                        a_sk = pair([si or -1e9 for si in sk], viewer.audio_on)
                        sa = [(ai - si) * 1000 for si, ai in zip(sk, a_sk) if si and ai]
                        # Lip sync against what the machine played: the beep's way to the sink (the
                        # flasher's playback stream may fall behind under load) left out.
                        so = [(ai - si - (vi - e)) * 1000 for e, si, vi, ai in zip(events, sk, v, a_sk) if si and vi and ai]
                        if args.debug:
                            for e in events:
                                loud = [round((t - e) * 1000) for t, _, c in viewer.levels if e - 0.2 <= t < e + 1.2 and c > 2000]
                                print("event", round(e, 3), "loud blocks at ms:", loud[:40], file=sys.stderr)
                            gaps = [round((b[0] - a[0]) * 1000) for a, b in zip(viewer.levels, viewer.levels[1:])]
                            print("audio block gaps ms (first 100):", gaps[:100], file=sys.stderr)
                        if browser is not None:
                            seen = json.loads(browser.stdout.readline() or "{}")
                            walls = [float(l.split()[2]) * 1000 for l in log.read_text().splitlines()]
                            bv = pair(walls, seen.get("video", []), 800)
                            ba = pair(walls, seen.get("audio", []), 800)
                            boffs = [ai - vi for vi, ai in zip(bv, ba) if vi and ai]
                            bvg = [vi - e for e, vi in zip(walls, bv) if vi]
                            bag = [ai - e for e, ai in zip(walls, ba) if ai]
                            # The sink's onsets on the wall clock (the events give the offset).
                            shift = statistics.median(w / 1000 - e for w, e in zip(walls, events))
                            ba_sk = pair([(si + shift) * 1000 if si else -1e12 for si in sk], seen.get("audio", []), 800)
                            bsa = [ai - (si + shift) * 1000 for si, ai in zip(sk, ba_sk) if si and ai]
                            bso = [ai - (si + shift) * 1000 - (vi - w) for w, si, vi, ai in zip(walls, sk, bv, ba_sk)
                                   if si and vi and ai]
                            # What the viewer hears: the sound where its audio element played it.
                            heard = pair(events, speaker.tap.onsets())
                            if args.debug:
                                import numpy as np
                                pcm = np.frombuffer(bytes(speaker.tap.pcm[: len(speaker.tap.pcm) // 2 * 2]), dtype=np.int16)
                                out = subprocess.run(["pactl", "list", "sink-inputs"], env=speaker.env, capture_output=True, text=True).stdout
                                print("\n".join(l for l in out.splitlines() if any(k in l for k in ("Sink Input", "Mute", "Volume:", "Sample", "application.name", "media.name", "Corked"))), file=sys.stderr)
                                print("speaker: samples", pcm.size, "peak", int(np.abs(pcm).max()) if pcm.size else None,
                                      "onsets", [round(o - events[0], 3) for o in speaker.tap.onsets()][:20], file=sys.stderr)
                            bhg = [(hi - e) * 1000 for e, hi in zip(events, heard) if hi]
                            bho = [(hi - e) * 1000 - (vi - w) for e, w, hi, vi in zip(events, walls, heard, bv) if hi and vi]
                            # The second half alone: a receiver's lip sync moves the tracks only a
                            # few tens of ms a second, after its first sender reports.
                            half = len(events) // 2
                            bho_late = [(hi - e) * 1000 - (vi - w) for e, w, hi, vi in
                                        list(zip(events, walls, heard, bv))[half:] if hi and vi]
                        stats = server.list_participants(room)
                        # The helper's CPU time over the round (the reference's browser: not counted).
                        cpu = None
                        if exe is not None:
                            fields = pathlib.Path(f"/proc/{cap.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
                            cpu = round((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), 2)
                        streams = sorted({t.stream for p in stats for t in p.tracks})
                    finally:
                        viewer.close()
                finally:
                    if args.show_timing:
                        print("\n".join(l for l in cap.stderr_text().splitlines() if l.startswith(("capture timing", "T597"))),
                              file=sys.stderr)
                    cap.close()

            def summ(xs):
                xs = sorted(xs)
                return [round(xs[0], 1), round(statistics.median(xs), 1), round(xs[-1], 1)] if xs else None
            late = [(ai - vi) * 1000 for vi, ai in list(zip(v, a))[len(events) // 2:] if vi and ai]
            row = {"build": build, "sync_streams": mode, "events": len(events), "matched": len(offs), "track_streams": streams,
                   "audio_minus_video_late_ms": summ(late),
                   # Each event in turn: a delay that grows over the run shows here.
                   "audio_after_beep_each_ms": [round(x) for x in ag],
                   "helper_cpu_s": cpu,
                   "audio_minus_video_ms": summ(offs), "video_after_flash_ms": summ(vg),
                   "audio_after_beep_ms": summ(ag), "beep_at_sink_ms": summ(sg), "sink_matched": len(so),
                   "audio_after_sink_ms": summ(sa), "sink_av_offset_ms": summ(so)}
            if args.browser:
                row["chromium"] = {"matched": len(boffs), "heard_minus_video_ms": summ(bho),
                                   "heard_minus_video_late_ms": summ(bho_late),
                                   "heard_after_beep_each_ms": [round(x) for x in bhg],
                                   "heard_after_beep_ms": summ(bhg), "audio_minus_video_ms": summ(boffs),
                                   "video_after_flash_ms": summ(bvg), "audio_after_beep_ms": summ(bag),
                                   "audio_after_sink_ms": summ(bsa), "sink_av_offset_ms": summ(bso),
                                   "receiver": seen.get("stats"),
                                   "frames": seen.get("frames"), "audio_blocks": seen.get("blocks"),
                                   "one_media_stream": len(set(seen.get("streams", {}).values())) == 1}
            results.append(row)
            print(json.dumps(row), flush=True)
        finally:
            livekit_rig.stop_processes(procs)
            for close in closers:
                close()
            desk.close()
            tmp.cleanup()


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "flash":
        flash(sys.argv[2], int(sys.argv[3]), len(sys.argv) > 4 and sys.argv[4] == "busy")
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=15)
    ap.add_argument("--modes", nargs="+", default=["on", "off"], choices=["on", "off"])
    ap.add_argument("--timing", dest="show_timing", action="store_true")
    ap.add_argument("--browser", action="store_true",
                    help="also a headless Chromium viewer with LiveKit's web client (the kit's npm packages)")
    ap.add_argument("--before", metavar="BUILD_DIR",
                    help="also run another build (say, of the main branch), alternating with this one")
    ap.add_argument("--reference", action="store_true",
                    help="also a round with Chromium publishing the screen and the sink's monitor (the browser's own lip sync)")
    ap.add_argument("--holds", type=int, nargs="+", metavar="MS",
                    help="run this build once with each picture hold (QUORVIX_AV_HOLD_MS), in turn")
    ap.add_argument("--busy", action="store_true",
                    help="a corner of the screen changes every frame, so that the video never rests")
    ap.add_argument("--debug", action="store_true", help="print the loud audio blocks around each event")
    args = ap.parse_args()
    args.env = {"QUORVIX_CAPTURE_TIMING": "1"} if args.show_timing else {}
    run(args)


if __name__ == "__main__":
    main()

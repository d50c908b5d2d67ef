"""Static-text sharpness benchmark (figures, no thresholds: the machine is shared). Run through
scripts/bench-sharpness.sh.

A 1920x1080 Xvfb with an xterm full of 8 pt text, shared by quorvix-capture at 30 fps into the
rig's LiveKit server and received by the rig's Python subscriber:

  sharpness: per still-refresh plan and bit rate, the text is changed, then the luma of the
  latest received frame is compared with a grab of the screen (SSIM with the original 11x11
  Gaussian window, and PSNR) after 1, 2 and 10 s of stillness; a round with few frames lists
  each arrival (seconds after the change, SSIM; none for a frame of the low layer);
  cost: the text changes once every 2 s (--cadence) for a while; CPU of the sender (user + system, in cores)
  (the whole process tree) and bytes per minute received by the viewer, for the helper and two
  continuously sending references: the same engine through LiveKit's Python SDK pushing XShm
  grabs at 30 fps, and Chromium sharing the screen (scripts/bench_chromium_share.cjs); and how
  many of the pages the viewer saw, how long after the change it first saw each.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import pathlib
import random
import re
import string
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench import HELPER, ROOT  # noqa: E402  (and the test rigs on the path)
from bench import cpu, grab  # noqa: E402

import livekit_rig  # noqa: E402
from capture_proc import CaptureProcess  # noqa: E402
from x11_harness import _start_server  # noqa: E402

EXE = HELPER
W, H = 1920, 1080


# ------------------------------------------------------------------------------------ the screen

PAINTER = r'''
import os, random, sys
# A busy terminal: lines of words and numbers of varied length, cursor hidden.
sys.stdout.write("\x1b[?25l")
letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"
marks = ".,;:()[]{}<>=+-*/#\"'"
for line in open(sys.argv[1]):
    cols, rows = os.get_terminal_size()
    rnd = random.Random(line.strip())
    out = []
    for _ in range(rows):
        width = rnd.choice((0, cols // 4, cols // 2, cols * 3 // 4, cols, cols))
        text = " " * rnd.choice((0, 0, 2, 4, 8))
        while len(text) < width:
            text += "".join(rnd.choice(letters) for _ in range(rnd.randint(1, 10)))
            text += rnd.choice(marks) if rnd.random() < 0.3 else " "
        out.append(text[:cols].ljust(cols))
    sys.stdout.write("\x1b[H" + "\n".join(out))
    sys.stdout.flush()
'''


class Desktop:
    """Xvfb 1920x1080 with an xterm full of 8 pt text whose content changes on `change()`."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.xvfb, self.display = _start_server(["Xvfb", "-screen", "0", f"{W}x{H}x24", "-nolisten", "tcp"])
        fifo = pathlib.Path(self.tmp.name) / "paint"
        os.mkfifo(fifo)
        script = pathlib.Path(self.tmp.name) / "painter.py"
        script.write_text(PAINTER)
        env = {**os.environ, "DISPLAY": self.display}
        self.xterm = subprocess.Popen(
            ["xterm", "-fa", "DejaVu Sans Mono", "-fs", "8", "-geometry", "400x140+0+0", "-b", "0",
             "+sb", "-bg", "white", "-fg", "black", "-e", sys.executable, str(script), str(fifo)],
            env=env, stderr=subprocess.DEVNULL)
        self.paint = open(fifo, "w")
        subprocess.run(["xdotool", "mousemove", str(W - 1), str(H - 1)], env=env, check=False)
        self.grab = grab.ScreenGrab(self.display, W, H)
        self.count = 0
        self.change()
        time.sleep(1.0)

    def change(self) -> float:
        self.count += 1
        self.paint.write(f"screen {self.count}\n")
        self.paint.flush()
        return time.monotonic()

    def close(self):
        try:
            self.paint.close()
        except OSError:
            pass
        livekit_rig.stop_processes([self.xterm, self.xvfb])
        self.tmp.cleanup()


# ------------------------------------------------------------------------------------ measures

_TAPS = np.exp(-0.5 * ((np.arange(11) - 5) / 1.5) ** 2)
_TAPS /= _TAPS.sum()


def _gauss(a: np.ndarray) -> np.ndarray:
    """11-tap Gaussian (sigma 1.5) along both axes, valid part only."""
    rows = sum(w * a[i:a.shape[0] - 10 + i] for i, w in enumerate(_TAPS))
    return sum(w * rows[:, i:rows.shape[1] - 10 + i] for i, w in enumerate(_TAPS))


def ssim(a: np.ndarray, b: np.ndarray) -> float:
    """Mean SSIM as first defined (Wang et al. 2004: 11x11 Gaussian window, sigma 1.5, K1 0.01,
    K2 0.03); scikit-image gives the same with gaussian_weights=True, use_sample_covariance=False."""
    a, b = a.astype(np.float32), b.astype(np.float32)
    ma, mb = _gauss(a), _gauss(b)
    va = _gauss(a * a) - ma * ma
    vb = _gauss(b * b) - mb * mb
    vab = _gauss(a * b) - ma * mb
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    s = ((2 * ma * mb + c1) * (2 * vab + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))
    return float(s.mean(dtype=np.float64))


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return 99.0 if mse == 0 else 10 * np.log10(255 * 255 / mse)


def which_screen(luma: np.ndarray, truth: np.ndarray, before: np.ndarray | None) -> str:
    """"new" or "old": the screen (after or before the change) a received frame is closer to, by
    mean absolute difference of the luma (a frame of a lower layer against the screen scaled down
    to its size)."""
    if before is None:
        return "new"
    h, w = luma.shape
    fy, fx = truth.shape[0] // h, truth.shape[1] // w

    def fit(a):
        a = a[:h * fy, :w * fx].astype(np.float32)
        return a.reshape(h, fy, w, fx).mean(axis=(1, 3)) if fy > 1 or fx > 1 else a

    got = luma.astype(np.float32)
    return "old" if np.abs(got - fit(before)).mean() < np.abs(got - fit(truth)).mean() else "new"


# ------------------------------------------------------------------------------------ senders

IDENTITY = "sender"


BEFORE: pathlib.Path | None = None  # --before: another build's bin/ for plans named "before:<plan>"
TRACE: str | None = None  # --trace: file for the helper's per-layer encoder lines


class Helper:
    def __init__(self, server, room, desk: Desktop, kbps: int, plan: str | None):
        exe = EXE
        env = {"DISPLAY": desk.display, "QUORVIX_PLATFORM": "x11"}
        if plan and plan.startswith("before:"):
            exe, plan = BEFORE / "bin" / "quorvix-capture", plan[len("before:"):]
        share = {"width": W, "height": H, "fps": 30, "maxBitrateKbps": kbps}
        if plan and plan.startswith("single:"):  # the top layer alone, no simulcast, the engine's encoder
            env["Z445_SIMULCAST"], plan = "0", plan[len("single:"):]
            env["Z445_OWN_ENCODER"] = "0"
        if plan == "own":  # one layer coded by the publisher's own encoder (no still-refresh plan)
            share["layers"], plan = 1, None
        self.trace = TRACE
        if TRACE:
            env["Z445_TRACE"] = "1"
            self.label = f"{exe} {plan} {env.get('Z445_SIMULCAST', '')}"
        if plan not in (None, "default"):
            env["QUORVIX_STILL_REFRESH"] = plan
        self.cap = CaptureProcess(exe, env=env)
        token = server.token(IDENTITY, room)
        self.cap.hide(token, server.api_secret)
        self.cap.share_first_display(server.url, token, share, timeout=30)
        self.pid = self.cap.proc.pid

    def sent_bytes(self, since: int) -> float:
        return sum(e["d"]["bitrateKbps"] * 125 / 2 for e in self.cap.snapshot()[since:] if e.get("t") == "stats")

    def close(self):
        self.cap.close()
        if self.trace:  # the engine's per-layer figures, one line per layer and stats tick (0.5 s)
            lines = [line for line in self.cap.stderr_text().splitlines() if line.startswith("Z445 layer")]
            with open(self.trace, "a") as f:
                f.write(f"== {self.label}\n" + "".join(line + "\n" for line in lines))
            for row in encoder_summary(lines):
                print(f"    encoder {row}", flush=True)


def encoder_summary(lines: list[str]) -> list[str]:
    """Per layer, from the first stats tick to the last: frames coded, key frames, mean QP, the
    engine's encode time per frame (wall time, so a busy machine inflates it) and bytes sent."""
    first: dict[str, tuple] = {}
    last: dict[str, tuple] = {}
    pattern = re.compile(r"rid=(\w*) .*encoded=(\d+) .*keyframes=(\d+) .*encode_s=([\d.]+) qp_sum=(\d+) bytes=(\d+)")
    for line in lines:
        m = pattern.search(line)
        if m:
            v = (int(m[2]), int(m[3]), float(m[4]), int(m[5]), int(m[6]))
            first.setdefault(m[1], v)
            last[m[1]] = v
    rows = []
    for rid, a in first.items():
        b = last[rid]
        n = b[0] - a[0]
        rows.append(f"layer {rid}: {n} frames coded ({b[1] - a[1]} key), mean QP "
                    f"{(b[3] - a[3]) / n if n else 0:.1f}, {1000 * (b[2] - a[2]) / n if n else 0:.1f} ms each, "
                    f"{(b[4] - a[4]) / 1e6:.1f} MB")
    return rows


MINIMAL = r'''
import asyncio, os, sys, time
sys.path.insert(0, sys.argv[4])
import numpy as np
from livekit import rtc
from bench.grab import ScreenGrab
from bench.sharpness import W, H

async def main():
    url, token, kbps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    grab = ScreenGrab(os.environ["DISPLAY"], W, H)
    room = rtc.Room()
    await room.connect(url, token)
    source = rtc.VideoSource(W, H, is_screencast=True)
    track = rtc.LocalVideoTrack.create_video_track("screen", source)
    opts = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE, simulcast=True,
                                   video_codec=rtc.VideoCodec.H264,
                                   video_encoding=rtc.VideoEncoding(max_bitrate=kbps * 1000, max_framerate=30))
    await room.local_participant.publish_track(track, opts)
    print("published", flush=True)
    period, nxt = 1 / 30, time.monotonic()
    while True:
        frame = rtc.VideoFrame(W, H, rtc.VideoBufferType.BGRA, grab.bgrx().tobytes())
        source.capture_frame(frame)
        nxt += period
        await asyncio.sleep(max(0, nxt - time.monotonic()))

asyncio.run(main())
'''


class Minimal:
    """The same engine through LiveKit's Python SDK, pushing XShm grabs at 30 fps."""

    def __init__(self, server, room, desk: Desktop, kbps: int):
        self.tmp = tempfile.TemporaryDirectory()
        script = pathlib.Path(self.tmp.name) / "minimal.py"
        script.write_text(MINIMAL)
        token = server.token(IDENTITY, room)
        self.proc = subprocess.Popen([sys.executable, str(script), server.url, token, str(kbps),
                                      str(pathlib.Path(__file__).resolve().parents[1])],
                                     env={**os.environ, "DISPLAY": desk.display},
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if "published" not in line:
            raise RuntimeError("the minimal publisher did not publish")
        self.pid = self.proc.pid

    def close(self):
        livekit_rig.stop_processes([self.proc])
        self.tmp.cleanup()


class Chromium:
    """Debian's Chromium on the benchmark's display sharing the whole screen through
    getDisplayMedia and LiveKit's web client (scripts/bench_chromium_share.cjs). `prefix` runs it
    through another command (a network namespace's), `env` adds to its environment."""

    def __init__(self, server, room, desk: Desktop, kbps: int, identity: str = IDENTITY,
                 prefix: tuple = (), env: dict | None = None):
        token = server.token(identity, room)
        self.proc = subprocess.Popen([*prefix, "node", str(ROOT / "scripts" / "bench_chromium_share.cjs"), server.url,
                                      token, str(kbps)], env={**os.environ, **(env or {}), "DISPLAY": desk.display},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("published"):
            self.close()
            raise RuntimeError("the browser did not publish: " + line.strip()[:200])
        self.pid = self.proc.pid

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        livekit_rig.stop_processes([self.proc], timeout=15)


def video_inbound(viewer) -> dict:
    names = [n for n, t in viewer.tracks.items() if t["kind"] == "KIND_VIDEO"]
    return viewer.inbound(names[0]) if names else {"bytes_received": 0, "frames_decoded": 0}


# ------------------------------------------------------------------------------------ runs

def thumb(luma: np.ndarray) -> np.ndarray:
    """A 240x135 block mean of a luma plane of any multiple of that size: enough to tell pages apart."""
    h, w = luma.shape
    f = w // 240
    return luma[:135 * f, :240 * f].reshape(135, f, 240, f).mean(axis=(1, 3), dtype=np.float32)


def turn_page(desk) -> tuple[float, np.ndarray]:
    """A new page: when it was asked for, and its thumbnail once the terminal has drawn it."""
    at = desk.change()
    time.sleep(0.3)
    return at, thumb(desk.grab.luma())


def pages_seen(changes: list[tuple[float, np.ndarray]], seen: list[tuple[float, np.ndarray]]) -> dict:
    """Which of the pages shown (change time, thumbnail) a viewer saw (arrival time, thumbnail):
    each received frame is taken for the page it is nearest to. The last page is left out: the
    run may end before it could arrive."""
    if len(changes) < 2:
        return {}
    truths = np.stack([t for _, t in changes])
    first: dict[int, float] = {}
    for at, th in seen:
        k = int(np.abs(truths - th).mean(axis=(1, 2)).argmin())
        first.setdefault(k, at)
    delays = sorted(first[k] - changes[k][0] for k in range(len(changes) - 1) if k in first)
    missed = [round(changes[k][0] - changes[0][0], 1) for k in range(len(changes) - 1) if k not in first]
    return {"pages seen": f"{len(delays)}/{len(changes) - 1}", **({"missed at": missed} if missed else {}),
            "delay median": round(delays[len(delays) // 2], 2) if delays else None,
            "delay max": round(delays[-1], 2) if delays else None}


class Viewer(livekit_rig.Subscriber):
    """The rig's subscriber asking the server for the top layer, as a viewer of full-screen text would."""

    thumbs: list | None = None  # (arrival, thumb(luma)) of every frame while a list

    def _on_video(self, width: int, height: int, y: bytes, rgba: bytes) -> None:
        super()._on_video(width, height, y, rgba)
        if self.thumbs is not None and height and width >= 240:
            stride = len(y) // height
            luma = np.frombuffer(y, dtype=np.uint8).reshape(height, stride)[:, :width]
            self.thumbs.append((time.monotonic(), thumb(luma)))

    async def _connect(self) -> None:
        await super()._connect()
        from livekit import rtc

        high = rtc.VideoQuality.VIDEO_QUALITY_HIGH

        def pick(publication):
            if publication.kind == rtc.TrackKind.KIND_VIDEO and publication.simulcasted:
                publication.set_video_quality(high)

        @self._room.on("track_subscribed")
        def _pick(track, publication, participant):
            pick(publication)

        for p in self._room.remote_participants.values():
            for pub in p.track_publications.values():
                pick(pub)

    async def _read_video(self, track) -> None:
        from livekit import rtc

        # Luma only, and a deep queue: every frame of a measurement is kept and looked at later.
        stream = rtc.VideoStream(track, loop=self._loop, capacity=256)
        self._streams.append(stream)
        async for event in stream:
            f = event.frame
            i420 = f.convert(rtc.VideoBufferType.I420)
            self._on_video(f.width, f.height, bytes(i420.get_plane(0)), b"")

    def since(self, t: float) -> list:
        return [f for f in self.latest_frames() if f.received_at >= t]

    def watch_counters(self, at: float, until: float, every: float = 0.05) -> dict:
        """From a thread of its own: the times after `at` (s) at which the receiver's frame counters
        grew (frames received, decoded, and handed to us), polled every `every` s until `until`."""
        import threading

        seen = {"received": [], "decoded": [], "delivered": []}

        def poll():
            last = None
            while time.monotonic() < until:
                st = video_inbound(self)
                now = (st.get("frames_received", 0), st["frames_decoded"], self.video_frames)
                t = round(time.monotonic() - at, 2)
                if last is not None:
                    for name, a, b in zip(seen, last, now):
                        seen[name] += [t] * (b - a)
                last = now
                time.sleep(every)

        thread = threading.Thread(target=poll, daemon=True)
        thread.start()
        seen["thread"] = thread
        return seen


def first_frames(viewer, desk, timeout=30):
    """A still screen sends nothing: the text changes until the viewer has frames."""
    deadline = time.monotonic() + timeout
    while viewer.video_frames == 0:
        if time.monotonic() > deadline:
            raise RuntimeError("the viewer got no frames")
        desk.change()
        livekit_rig.wait_until(lambda: viewer.video_frames > 0, 1, 0.1)


def latest(viewer):
    frames = viewer.latest_frames()
    return frames[-1] if frames else None


def sharpness(args, server, desk):
    rows = []
    n = 0
    for plan in args.plans:
        for kbps in args.kbps:
            n += 1
            kind = plan if plan in ("minimal", "chromium") else "helper"
            with watched_share(server, f"sharp-{n}", desk, kbps, kind, plan, keep_frames=400) as (_, viewer):
                time.sleep(2)
                before = desk.grab.luma()
                for round_ in range(args.rounds):
                    wall = time.time()
                    # A moving spell (scrolling, typing) before the screen stops: measured from its last change.
                    for _ in range(args.burst - 1):
                        desk.change()
                        time.sleep(args.burst_gap)
                    at = desk.change()
                    watched = viewer.watch_counters(at, at + max(args.marks)) if args.counters else None
                    time.sleep(0.3)
                    truth = desk.grab.luma()
                    time.sleep(max(0.0, at + max(args.marks) + 0.1 - time.monotonic()))
                    if watched:
                        watched.pop("thread").join()
                    frames = viewer.since(at)
                    count = len(frames)
                    # Scored afterwards, so that scoring takes no CPU from the share; of many frames
                    # (continuous sending) every k-th and the ones shown at the marks.
                    pick = set(range(0, len(frames), max(1, len(frames) // 25)))
                    for t in args.marks:
                        shown = [i for i, f in enumerate(frames) if f.received_at - at <= t]
                        if shown:
                            pick.add(shown[-1])
                    frames = [frames[i] for i in sorted(pick)]
                    scored = [(f.received_at - at, f.width, round(ssim(f.luma, truth), 4) if f.width == W else None,
                               round(psnr(f.luma, truth), 2) if f.width == W else None, f,
                               which_screen(f.luma, truth, before)) for f in frames]
                    sharp = next((x[0] for x in scored if x[2] is not None and x[2] >= 0.99), None)
                    fresh = next((x for x in scored if x[5] == "new"), None)
                    row = {"plan": plan, "kbps": kbps, "round": round_, "frames": count,
                           "first": round(scored[0][0], 2) if scored else None,
                           # the first frame showing the new screen, and how many of the previous one came before it
                           "new at": round(fresh[0], 2) if fresh else None,
                           "old before": sum(1 for x in scored if x[5] == "old" and (not fresh or x[0] < fresh[0])),
                           "0.99 at": round(sharp, 2) if sharp is not None else None,
                           "wall": round(wall, 3)}
                    if count <= 25:  # which of the repeats got through, when, what each brought, and
                        # frames of the previous screen ("old") or of a lower layer (its width)
                        row["arrivals"] = [[round(x[0], 2), x[2] if x[2] is not None else x[1]]
                                           + (["old"] if x[5] == "old" else []) for x in scored]
                    if watched:
                        row["counters"] = watched
                    for t in args.marks:
                        shown = [x for x in scored if x[0] <= t]
                        if not shown:
                            row[f"{t:g}s"] = None  # nothing of the new screen shown yet
                        elif shown[-1][2] is None:
                            row[f"{t:g}s"] = f"{shown[-1][1]} wide"  # the server sent the low layer
                        else:
                            row[f"{t:g}s"] = shown[-1][2:4]
                            if args.png:
                                import PIL.Image
                                PIL.Image.fromarray(shown[-1][4].luma).save(
                                    pathlib.Path(args.png) / f"received-{n}-{plan.replace('/', 'x')}-{kbps}-r{round_}-{t:g}s.png")
                    if args.png:
                        import PIL.Image
                        PIL.Image.fromarray(truth.astype(np.uint8)).save(pathlib.Path(args.png) / f"screen-{n}-r{round_}.png")
                    rows.append(row)
                    print(json.dumps(row), flush=True)
                    before = truth
                    del frames, scored
    return rows


@contextlib.contextmanager
def watched_share(server, room: str, desk, kbps: int, kind: str, plan: str | None, keep_frames: int = 2):
    """A sender ("helper" with a plan, "minimal" or "chromium") sharing the desk into `room` and a
    viewer that has its first frames (keeping the last `keep_frames`); both closed after."""
    sender = (Helper(server, room, desk, kbps, plan) if kind == "helper"
              else Minimal(server, room, desk, kbps) if kind == "minimal" else Chromium(server, room, desk, kbps))
    try:
        viewer = Viewer(server, room, IDENTITY, keep_frames=keep_frames).start()
        try:
            first_frames(viewer, desk)
            yield sender, viewer
        finally:
            viewer.close()
    finally:
        sender.close()


def cost(args, server, desk):
    rows = []
    kinds = ([("helper", p) for p in args.cost_plans] + ([("minimal", None)] if args.reference else [])
             + ([("chromium", None)] if args.chromium else []))
    # The same senders on a screen that does not change at all (after one change 3 s before).
    kinds += [(kind, plan, "still") for kind, plan in kinds] if args.still else []
    for n, (kind, plan, *still) in enumerate(kinds):
        with watched_share(server, f"cost-{n}", desk, args.cost_kbps, kind, plan) as (sender, viewer):
            time.sleep(3)
            mark = len(sender.cap.snapshot()) if kind == "helper" else 0
            cpu0, rx0, t0 = cpu.tree_seconds(sender.pid), video_inbound(viewer), time.monotonic()
            next_change = t0
            changes = []
            viewer.thumbs = []
            while time.monotonic() < t0 + args.cost_seconds:
                if not still:
                    changes.append(turn_page(desk))
                next_change += args.cadence
                time.sleep(max(0.0, next_change - time.monotonic()))
            cpu1, t1 = cpu.tree_seconds(sender.pid), time.monotonic()
            rx1 = video_inbound(viewer)
            minutes = (t1 - t0) / 60
            row = {"sender": (f"helper {plan}" if kind == "helper" else kind) + (" (still screen)" if still else ""),
                   "cores": round((cpu1 - cpu0) / (t1 - t0), 3),
                   "received MB/min": round((rx1["bytes_received"] - rx0["bytes_received"]) / minutes / 1e6, 2),
                   "frames/min": round((rx1["frames_decoded"] - rx0["frames_decoded"]) / minutes)}
            if kind == "helper":
                row["sent MB/min (all layers)"] = round(sender.sent_bytes(mark) / minutes / 1e6, 2)
            row.update(pages_seen(changes, viewer.thumbs))
            viewer.thumbs = None
        rows.append(row)
        print(json.dumps(row), flush=True)
    return rows


def turns(args, server, desk):
    """Single page turns after still spells, from the start of a share (as a presenter would): how
    long after each turn the viewer first saw the new page."""
    kinds = [("helper", p) for p in args.turn_plans] + ([("chromium", None)] if args.chromium else [])
    rows = []
    for n, (kind, plan) in enumerate(kinds):
        with watched_share(server, f"turns-{n}", desk, args.cost_kbps, kind, plan) as (sender, viewer):
            seen_at = []
            for wait in args.turns:
                time.sleep(wait)
                viewer.thumbs = []
                at, truth = turn_page(desk)
                time.sleep(5.7)
                seen = [t - at for t, th in list(viewer.thumbs) if np.abs(th - truth).mean() < 5]
                seen_at.append(round(seen[0], 2) if seen else None)
            viewer.thumbs = None
        row = {"sender": f"helper {plan}" if kind == "helper" else kind, "first seen": seen_at}
        rows.append(row)
        print(json.dumps(row), flush=True)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--plans", nargs="+", default=["0/0", "default"],
                    help='still-refresh plans "<per second>/<seconds>", optionally "x<n>" and "k<s>" after it '
                         '(see QUORVIX_STILL_REFRESH; "default": the built-in one; '
                         '"minimal": the continuously sending reference; "single:<plan>": published '
                         'without simulcast, Z445_SIMULCAST=0, coded by the engine; "own": one layer coded '
                         'by the publisher\'s own encoder, "layers": 1)')
    ap.add_argument("--kbps", nargs="+", type=int, default=[1500, 3000])
    ap.add_argument("--marks", nargs="+", type=float, default=[1, 2, 10], help="seconds after the change")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--burst", type=int, default=1,
                    help="changes per round (a moving spell before the screen stops), --burst-gap apart")
    ap.add_argument("--burst-gap", type=float, default=0.1, help="seconds between the changes of a --burst")
    ap.add_argument("--cost-plans", nargs="*", default=["0/0", "default"])
    ap.add_argument("--cost-kbps", type=int, default=3000)
    ap.add_argument("--cost-seconds", type=float, default=30)
    ap.add_argument("--cadence", type=float, default=2, help="seconds between the changes of the cost rows")
    ap.add_argument("--no-reference", dest="reference", action="store_false",
                    help="leave out the same-engine publisher sending 30 fps")
    ap.add_argument("--no-chromium", dest="chromium", action="store_false",
                    help="leave out Chromium sharing the screen through LiveKit's web client")
    ap.add_argument("--still", action="store_true",
                    help="measure the cost senders also on a screen that does not change")
    ap.add_argument("--skip-sharpness", action="store_true")
    ap.add_argument("--skip-cost", action="store_true")
    ap.add_argument("--turns", nargs="*", type=float, default=[],
                    help="seconds of stillness before each single page turn, from the start of a share "
                         "(the first one after the first frame); each turn is watched for 6 s")
    ap.add_argument("--turn-plans", nargs="+", default=["default"], help="helper plans for --turns")
    ap.add_argument("--png", help="directory for the received frames of the first round")
    ap.add_argument("--before", help="the build directory of an older tree: each helper plan is measured with "
                                      "its helper first (as \"before:<plan>\"), then with ours")
    ap.add_argument("--trace", help="file for our helper's per-layer encoder figures (Z445_TRACE=1), every 0.5 s")
    ap.add_argument("--counters", action="store_true",
                    help="each sharpness row lists when the viewer's counters of frames received, decoded and "
                         "handed over grew (polled every 50 ms)")
    ap.add_argument("--server-log", help="file for the server's debug log (its layer and stream decisions); "
                                         "each sharpness row has the wall time of its change")
    args = ap.parse_args()
    if args.png:
        pathlib.Path(args.png).mkdir(parents=True, exist_ok=True)
    if args.trace:
        global TRACE
        TRACE = args.trace
    if args.before:
        global BEFORE
        BEFORE = pathlib.Path(args.before).resolve()
        twins = lambda plans: [q for p in plans for q in (
            (f"before:{p}", p) if p not in ("minimal", "chromium") else (p,))]
        args.plans, args.cost_plans = twins(args.plans), twins(args.cost_plans)
        args.turn_plans = twins(args.turn_plans)
    if args.server_log:
        os.environ["QUORVIX_LIVEKIT_LOG_LEVEL"] = "debug"
    desk = Desktop()
    try:
        with livekit_rig.LiveKitServer() as server:
            try:
                rows = [] if args.skip_sharpness else sharpness(args, server, desk)
                costs = (cost(args, server, desk) if not args.skip_cost and (args.cost_plans or args.reference
                                                                             or args.chromium) else [])
                turned = turns(args, server, desk) if args.turns else []
            finally:
                if args.server_log:
                    text = livekit_rig.redact(server.log_path.read_text(errors="replace"), server.api_secret)
                    pathlib.Path(args.server_log).write_text(
                        re.sub(r"eyJ[\w-]+\.[\w-]+\.[\w-]+", "[token]", text))
    finally:
        desk.close()
    print("\nSSIM / PSNR (dB) of the received luma against the screen, after N s of stillness")
    for r in rows:
        def mark(v):
            return "-" if v is None else v if isinstance(v, str) else f"{v[0]:.4f} / {v[1]:.1f}"
        marks = "  ".join(f"{t:g}s: {mark(r[f'{t:g}s'])}" for t in args.marks)
        print(f"  plan {r['plan']:>8}  {r['kbps']:>5} kbit/s  frames {r['frames']:>3}  first {r['first']}  "
              f"new at {r['new at']} ({r['old before']} old before)  0.99 at {r['0.99 at']}  {marks}")
    if costs:
        print(f"\nscreen changing once every {args.cadence:g} s (or still):")
        for c in costs:
            print("  " + "  ".join(f"{k}: {v}" for k, v in c.items()))
    if turned:
        print(f"\nsingle page turns after {args.turns} s of stillness, from the start of a share: "
              "seconds until the viewer first saw each (- not within 6 s)")
        for r in turned:
            print(f"  {r['sender']:>24}: " + "  ".join("-" if v is None else f"{v:.2f}" for v in r["first seen"]))


if __name__ == "__main__":
    main()

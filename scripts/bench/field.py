"""Field benchmarks of a 1920x1080 share at 30 fps, measured at real viewers (figures, no
thresholds: the machine is shared). Run through scripts/bench-field.sh.

  outage S...     silent outages of S seconds: when the viewer gets frames again
  uplink          2/5/10 % loss and 2 Mbit/s, 1 Mbit/s and 500 kbit/s caps of the helper's uplink
  viewers N...    one share watched by N viewers (half of them, rounded down, on the low layer)
  links [CASE...] ours against Chromium on a real link (round trip, jitter, loss, bursts, caps;
                  tests/e2e/link_rig.py): frames, freezes, longest gap, glass-to-glass latency,
                  recovery after the impairment lifts, bit rate sent on the link
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from typing import Optional

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench import HELPER, ROOT  # noqa: E402  (and the test rigs on the path)

import livekit_rig  # noqa: E402
import field_rig  # noqa: E402
from capture_proc import CaptureProcess  # noqa: E402

IDENTITY = "quorvix-capture"
SHARE = {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 4000}
EXE = HELPER


class Share:
    """A helper sharing the 1080p lab canvas, with its uplink under our control, and viewers."""

    def __init__(self, server, room, env=None, audio="none"):
        self.server, self.room = server, room
        self.cap = CaptureProcess(EXE, "--lab-synthetic", "--lab-canvas", "1920x1080",
                                  group=field_rig.HELPER_GID, env=env)
        if self.cap.wait_event(lambda e: True, 10) is None:
            raise RuntimeError("no ready event")
        field_rig.share(self.cap, server, room, IDENTITY, SHARE, audio=audio)
        self.viewers: list[field_rig.FrameClock] = []

    def viewer(self, quality=None) -> field_rig.FrameClock:
        v = field_rig.FrameClock(self.server, self.room, IDENTITY, identity=f"viewer-{len(self.viewers)}",
                                 quality=quality).start()
        self.viewers.append(v)
        return v

    def stats(self, since: int) -> list[dict]:
        return [e["d"] for e in self.cap.snapshot()[since:] if e.get("t") == "stats"]

    def close(self):
        for v in self.viewers:
            v.close()
        self.cap.close()


def wait_frames(viewer, seconds=30):
    if not livekit_rig.wait_until(lambda: viewer.video_frames > 30, seconds, 0.2):
        raise RuntimeError("the viewer got no frames")


def outage(args):
    rows = []
    with livekit_rig.LiveKitServer() as server, field_rig.Uplink() as uplink:
        for n, seconds in enumerate(args.seconds):
            s = Share(server, f"outage-{n}", env=args.env)
            try:
                v = s.viewer()
                wait_frames(v)
                time.sleep(3)
                if args.everyone:
                    uplink._rules("oifname lo drop")
                else:
                    uplink.cut(s.cap.proc.pid)
                cut_at = time.monotonic()
                mark = len(s.cap.snapshot())
                lost_at = time.monotonic() if s.cap.wait_event(field_rig.lost, seconds, mark) else None
                time.sleep(max(0.0, cut_at + seconds - time.monotonic()))
                uplink.clear()
                back_at = time.monotonic()
                first = livekit_rig.wait_until(lambda: v.first_after(back_at + 0.05), 40, 0.05)
                flowing = recovered(v, back_at, (1920, 1080), 15, timeout=40)
                ended = [e for e in s.cap.snapshot() if field_rig.lost(e)]
                time.sleep(5)
                row = {"outage_s": seconds, "share_ended": bool(ended),
                       "lost_after_s": round(lost_at - cut_at, 1) if lost_at else None,
                       "frames_again_after_s": round(first - back_at, 2) if first else None,
                       "half_rate_again_after_s": flowing,
                       "fps_5s_after": round(v.fps(time.monotonic() - 5, time.monotonic()), 1),
                       "frames_during": round(v.fps(cut_at + 1, back_at) * (back_at - cut_at - 1)),
                       "cut_at": round(cut_at, 2), "back_at": round(back_at, 2),
                       "viewer_video_tracks": v.video_tracks}
                rows.append(row)
                print(json.dumps(row), flush=True)
                if args.trace:
                    save_trace(args.trace, f"{n}-outage{seconds:g}-{'own' if SHARE.get('layers') == 1 else 'engine'}",
                               row, s, v, None, cut_at, back_at, server)
            finally:
                s.close()
    return rows


def top_layer(stats: list[dict]) -> dict:
    """Mean of the top layer's figures over the stats events (the widest layer of each)."""
    tops = [max(d["videoLayers"], key=lambda l: l.get("width", 0)) for d in stats if d.get("videoLayers")]
    if not tops:
        return {}
    active = [t for t in tops if t.get("active")]
    return {"top_active_share": round(len(active) / len(tops), 2),
            "top_fps": round(sum(t["fps"] for t in tops) / len(tops), 1),
            "top_width": max((t["width"] for t in active), default=0)}


def recovered(viewer, since, full_size, fps_floor, timeout=40):
    """Seconds from `since` until a one-second window at the viewer has `fps_floor` frames at
    the full size; None if that does not happen within `timeout`."""
    deadline = since + timeout
    t = since
    while time.monotonic() < deadline:
        now = time.monotonic()
        while t + 1 <= now:
            if viewer.fps(t, t + 1) >= fps_floor and viewer.size(t, t + 1) == full_size:
                return round(t + 1 - since, 1)
            t += 0.1
        time.sleep(0.2)
    return None


def media_transport(server, identity=IDENTITY) -> Optional[str]:
    """The protocol ("udp", "tcp") of the publisher's last selected candidate pair (None unless
    QUORVIX_LIVEKIT_LOG_LEVEL=debug)."""
    return server.media_transport(identity)


def uplink(args):
    cases = [("loss", p) for p in args.loss] + [("cap", k) for k in args.caps]
    rows = []
    with livekit_rig.LiveKitServer() as server, field_rig.Uplink() as link:
        for n, (kind, value) in enumerate(cases):
            s = Share(server, f"uplink-{n}", env=args.env, audio=args.audio)
            try:
                v = s.viewer()
                wait_frames(v)
                time.sleep(args.settle)
                t0 = time.monotonic()
                time.sleep(args.clean)
                clean = {"fps": round(v.fps(t0, time.monotonic()), 1), "size": v.size(t0, time.monotonic())}
                print(json.dumps({"clean": clean}), file=sys.stderr, flush=True)
                link.loss(value) if kind == "loss" else link.cap(int(value), args.queue_ms)
                mark = len(s.cap.snapshot())
                on_at = time.monotonic()
                queue = QueueSampler(link).start() if args.trace else None
                time.sleep(args.seconds)
                off_at = time.monotonic()
                if queue:
                    queue.stop()
                link.clear()
                m0 = on_at + min(10, args.seconds / 3)   # past the first reaction
                gaps = v.gaps(m0, off_at)
                row = {"impairment": f"{value:g} % loss" if kind == "loss" else f"{value:g} kbit/s cap",
                       "degradation": args.degradation or "maintain-resolution",
                       "screencast": not args.not_screencast,
                       "clean_fps": clean["fps"], "fps": round(v.fps(m0, off_at), 1),
                       "size": v.size(m0, off_at), "freezes_over_500ms": sum(g > 0.5 for g in gaps),
                       "longest_gap_s": round(max(gaps), 2) if gaps else None,
                       "sent_kbps": round(sum(d["bitrateKbps"] for d in s.stats(mark)) / max(1, len(s.stats(mark)))),
                       **top_layer(s.stats(mark)),
                       "recovery_s": recovered(v, off_at, clean["size"], 0.8 * clean["fps"]),
                       # The engine rejoined (the viewer subscribed to a republished track).
                       "republished": v.video_tracks - 1,
                       "transport": media_transport(server)}
                rows.append(row)
                print(json.dumps(row), flush=True)
                if args.trace:
                    time.sleep(2)   # a few more figures calls after the cap
                    save_trace(args.trace, f"{n}-{kind}{value:g}-{'own' if SHARE.get('layers') == 1 else 'engine'}",
                               row, s, v, queue, on_at, off_at, server)
            finally:
                link.clear()
                s.close()
    return rows


class QueueSampler:
    """The capped queue's counters every 50 ms while the cap holds (its drops and backlog)."""

    def __init__(self, link):
        self.link, self.samples, self._stop = link, [], False

    def start(self) -> "QueueSampler":
        import threading
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop:
            c = self.link.counters()
            if c:
                self.samples.append({"at": time.monotonic(), **c})
            time.sleep(0.05)

    def stop(self):
        self._stop = True
        self._thread.join(5)


def save_trace(folder, name, row, share, viewer, queue, on_at, off_at, server):
    """One run's series for scripts/bench/uplink_plot.py: the publisher's rate lines, the queue's
    counters, the viewer's frame arrivals, and the server's lines about key frames and NACKs."""
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    rate, layer = [], []
    for line in share.cap.stderr_text().splitlines():
        if line.startswith("Z445 rate at="):
            parts = line.split()
            rec = {"at": float(parts[2][3:]), "what": parts[3]}
            if rec["what"] == "engine":
                rec["text"] = " ".join(parts[4:])
                rate.append(rec)
                continue
            for kv in parts[4:]:
                if "=" in kv:
                    k, _, val = kv.partition("=")
                    try:
                        rec[k] = float(val)
                    except ValueError:
                        rec[k] = val
            rate.append(rec)
        elif line.startswith("Z445 layer rid="):
            layer.append(line)
    # Only the time, source and message of the server's lines about key frames, NACKs and layers:
    # their details can carry the token and TURN credentials.
    server_lines = []
    try:
        for line in server.log_path.read_text(errors="replace").splitlines():
            f = line.split("\t")
            if len(f) > 4 and any(w in f[4].lower() for w in ("pli", "key frame", "keyframe", "nack", "layer")):
                server_lines.append(livekit_rig.redact("\t".join((f[0], f[3], f[4])), server.api_secret))
    except OSError:
        pass
    data = {"row": row, "on_at": on_at, "off_at": off_at, "rate": rate, "layer_trace": layer[-400:],
            "queue": queue.samples if queue else [], "arrivals": viewer.arrivals[:],
            "server": server_lines[-3000:]}
    (out / f"{name}.json").write_text(json.dumps(data))


def viewers(args):
    rows = []
    with livekit_rig.LiveKitServer() as server:
        for n, count in enumerate(args.counts):
            s = Share(server, f"viewers-{n}")
            try:
                # A one-layer share has no low layer to ask for (the SDK refuses to): all take it whole.
                low = 0 if SHARE.get("layers") == 1 else count // 2
                vs = [s.viewer("low" if i < low else None) for i in range(count)]
                for v in vs:
                    wait_frames(v, 60) if v.quality is None else livekit_rig.wait_until(lambda: v.video_frames > 3, 60)
                time.sleep(args.settle)
                sampler = field_rig.ProcSampler(s.cap.proc.pid)
                sampler.sample()
                mark = len(s.cap.snapshot())
                t0 = time.monotonic()
                time.sleep(args.seconds)
                t1 = time.monotonic()
                cpu = sampler.sample()["cpu_percent"]
                stats = s.stats(mark)
                row = {"viewers": count, "on_low_layer": low, "helper_cpu_percent": round(cpu, 1),
                       "sent_kbps": round(sum(d["bitrateKbps"] for d in stats) / max(1, len(stats))),
                       "high_viewer_fps": [round(v.fps(t0, t1), 1) for v in vs if v.quality is None],
                       "low_viewer_fps": [round(v.fps(t0, t1), 1) for v in vs if v.quality == "low"],
                       "low_size": next((v.size(t0, t1) for v in vs if v.quality == "low"), None)}
                rows.append(row)
                print(json.dumps(row), flush=True)
            finally:
                s.close()
    return rows


# --------------------------------------------------------------------------------------------
# Real links: ours against Chromium, each in a network namespace of its own behind the same link

LINK_CASES = [
    "rtt=40", "rtt=100", "rtt=200", "rtt=100,jitter=10", "rtt=100,jitter=30",
    "rtt=100,loss=1", "rtt=100,loss=3", "rtt=100,loss=5", "rtt=100,bursts",
    "rtt=100,cap=2000", "rtt=100,cap=1000", "rtt=100,loss=3,cap=1000", "rtt=200,jitter=30,loss=3",
]


def parse_case(text: str) -> dict:
    """"rtt=100,jitter=10,loss=3,cap=1000,bursts" → the link's parts (rtt and jitter in ms);
    "cut=S": a silence of S seconds both ways instead of the impairment."""
    case = {"rtt": 0.0, "jitter": 0.0, "loss": 0.0, "cap": 0, "bursts": False, "cut": 0.0}
    for part in filter(None, text.split(",")):
        key, _, value = part.partition("=")
        if key not in case:
            raise SystemExit(f"unknown link part {key!r} in {text!r}")
        case[key] = True if key == "bursts" else type(case[key])(float(value))
    return case


def number_clock():
    """A viewer that clocks each frame (field_rig.FrameClock) and reads the painter's frame
    number from it, for glass-to-glass latency."""
    from bench.latency import decode_luma

    class NumberClock(field_rig.FrameClock):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.seen: list[tuple[float, Optional[int]]] = []

        def _record(self, now, frame) -> None:
            import numpy as np
            from livekit import rtc

            i420 = frame.convert(rtc.VideoBufferType.I420) if frame.type != rtc.VideoBufferType.I420 else frame
            plane = np.frombuffer(i420.get_plane(0), dtype=np.uint8)
            n = decode_luma(plane, plane.size // frame.height, frame.width, frame.height)
            super()._record(now, frame)
            with self._lock:
                self.seen.append((now, n))
    return NumberClock


def glass_to_glass(viewer, painted: dict, t0: float, t1: float) -> dict:
    """Median and 90th percentile of painted-to-decoded time over the new pictures in [t0, t1]."""
    with viewer._lock:
        seen = [(t, n) for t, n in viewer.seen if t0 <= t <= t1]
    lat, last = [], None
    for t, n in seen:
        if n is None or n == last or n not in painted or not 0 <= t - painted[n] < 5:
            continue
        last = n
        lat.append((t - painted[n]) * 1000)
    lat.sort()
    return {"g2g_median_ms": round(lat[len(lat) // 2]) if lat else None,
            "g2g_p90_ms": round(lat[int(0.9 * (len(lat) - 1))]) if lat else None}


def private_display() -> int:
    """A display number no X server of this machine holds. The publishers reach the X server
    from other network namespaces, where only its socket file in /tmp/.X11-unix is seen (not the
    abstract socket): an X server started in a namespace of its own may take a low number that a
    server elsewhere holds and replace that one's socket file, so pick a high one that is free."""
    import random

    for _ in range(100):
        n = random.randrange(300, 1000)
        if not pathlib.Path(f"/tmp/.X{n}-lock").exists() and not pathlib.Path(f"/tmp/.X11-unix/X{n}").exists():
            return n
    raise RuntimeError("no free display number")


class LinkedOurs:
    """The capture helper sharing the benchmark's screen (x11) from its link's namespace."""

    def __init__(self, link, server, room, identity, env, kbps):
        self.cap = CaptureProcess(*link.command(str(EXE)), env={**env, "QUORVIX_PLATFORM": "x11"})
        token = server.token(identity, room)
        self.cap.hide(token, server.api_secret)
        # SHARE carries --layers (1: the publisher's own encoder).
        self.cap.share_first_display(server.url, token, {**SHARE, "maxBitrateKbps": kbps}, timeout=60)

    def close(self):
        self.cap.close()


def links(args):
    """Each case in rounds of ours and Chromium (each leads in turn) on the same link, one room
    each: the round trip and jitter from the start (both join over them), loss, bursts and caps for
    `--seconds` after a clean spell, then lifted."""
    import link_rig
    from bench import latency as bench_latency
    from x11_harness import Desktop

    why = link_rig.available()
    if why:
        raise SystemExit(why)
    cases = args.cases or LINK_CASES
    contenders = args.who
    desk = Desktop(screen="1920x1080x24", server_args=(f":{private_display()}",))
    tmp = tempfile.TemporaryDirectory(prefix="quorvix-links-")
    paint_log = pathlib.Path(tmp.name) / "painted.txt"
    painter = subprocess.Popen([sys.executable, str(ROOT / "scripts" / "bench" / "latency.py"), "paint", str(paint_log),
                                "--seconds", "36000"], env={**os.environ, **desk.env})
    Viewer = number_clock()
    rows = []
    try:
        with link_rig.Lan() as lan, lan.server() as server:
            for c, text in enumerate(cases):
                case = parse_case(text)
                for r in range(args.rounds):
                    for who in bench_latency.in_turn(contenders, c + r):
                        row = link_round(lan, server, Viewer, paint_log, desk, text, case, who,
                                         f"links-{c}-{r}-{who}", args)
                        rows.append(row)
                        print(json.dumps(row), flush=True)
    finally:
        livekit_rig.stop_processes([painter])
        desk.close()
        tmp.cleanup()
    return rows


def link_round(lan, server, Viewer, paint_log, desk, text, case, who, room, args) -> dict:
    from bench import latency as bench_latency
    from bench import sharpness as bench_sharpness

    link = lan.link(who)
    pub = viewer = None
    try:
        if case["rtt"]:
            link.delay(case["rtt"] / 2, case["jitter"])
        rtt = link.rtt_ms()
        identity = f"pub-{who}"
        if who == "ours":
            pub = LinkedOurs(link, server, room, identity, desk.env, args.kbps)
        else:   # H.264, as ours
            pub = bench_sharpness.Chromium(server, room, desk, args.kbps, identity=identity, prefix=link.command(),
                                           env={"QUORVIX_CHROMIUM_CODEC": "h264"})
        viewer = Viewer(server, room, identity, identity="viewer").start()
        wait_frames(viewer, 60)
        time.sleep(args.settle)
        t0 = time.monotonic()
        time.sleep(args.clean)
        clean_at = time.monotonic()
        clean = {"fps": round(viewer.fps(t0, clean_at), 1), "size": viewer.size(t0, clean_at)}
        impaired = case["loss"] or case["cap"] or case["bursts"] or case["cut"]
        seconds = case["cut"] or args.seconds
        if case["cut"]:
            link.cut()
        if case["loss"]:
            link.loss(case["loss"])
        if case["cap"]:
            link.cap(case["cap"])
        if case["bursts"]:
            link.bursts()
        on_at = time.monotonic()
        sent0 = link.sent_bytes()
        busy_rtt = None if case["cut"] else link.rtt_ms(count=10)   # under the share's own traffic
        time.sleep(max(0.0, on_at + seconds - time.monotonic()))
        off_at = time.monotonic()
        sent = link.sent_bytes() - sent0
        link.clear()
        m0 = on_at + (min(10, seconds / 3) if impaired else 0)   # past the first reaction
        gaps = viewer.gaps(m0, off_at)
        painted = bench_latency.painted_times(paint_log)
        p = server.participant(room, identity)
        video = [t for t in (p.tracks if p else []) if t.kind == "video"]
        codecs = sorted({t.mime_type for t in video})
        row = {"case": text, "who": who, "codec": ",".join(codecs),
               "layers": max((len(t.layers) for t in video), default=None),   # as the server has them
               "rtt_idle_ms": rtt, "rtt_busy_ms": busy_rtt,
               "clean_fps": clean["fps"], "clean_size": clean["size"],
               "frames": len(viewer.gaps(m0, off_at)) - 1, "fps": round(viewer.fps(m0, off_at), 1),
               "size": viewer.size(m0, off_at), "freezes_over_500ms": sum(g > 0.5 for g in gaps),
               "longest_gap_s": round(max(gaps), 2) if gaps else None,
               **glass_to_glass(viewer, painted, m0, off_at),
               "sent_kbps": round(sent * 8 / (off_at - on_at) / 1000),
               "recovery_s": (recovered(viewer, off_at, clean["size"], 0.8 * clean["fps"], timeout=30)
                              if impaired else None),
               # The publisher's engine rejoined (the viewer subscribed to a republished track).
               "republished": viewer.video_tracks - 1,
               "transport": media_transport(server, identity)}
        if case["cut"]:
            first = viewer.first_after(off_at)
            row["frames_again_s"] = round(first - off_at, 2) if first else None
            row["ended"] = who == "ours" and bool(pub.cap.wait_event(field_rig.lost, 0))
        if who == "ours":
            row["build"] = str(EXE.parents[1])
        return row
    finally:
        if viewer is not None:
            viewer.close()
        if pub is not None:
            pub.close()
        link.close()


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    o = sub.add_parser("outage")
    o.add_argument("seconds", type=float, nargs="+")
    o.add_argument("--everyone", action="store_true", help="cut the whole loopback (server and viewer too)")
    o.add_argument("--trace", metavar="DIR", help="save each run's series to DIR for uplink_plot.py")
    u = sub.add_parser("uplink")
    u.add_argument("--loss", type=float, nargs="*", default=[2, 5, 10])
    u.add_argument("--caps", type=float, nargs="*", default=[2000, 1000, 500])
    u.add_argument("--seconds", type=float, default=30, help="impairment length")
    u.add_argument("--clean", type=float, default=8)
    u.add_argument("--settle", type=float, default=10)
    u.add_argument("--audio", default="none", help='the share\'s "audio" ("system-mix": sound too)')
    u.add_argument("--queue-ms", type=int, default=200,
                   help="depth of the capped uplink's queue, in ms of full-size packets at the cap")
    u.add_argument("--trace", metavar="DIR",
                   help="save each run's series (the publisher's rate lines, queue counters, frame "
                        "arrivals, the server's key-frame and NACK lines) to DIR for uplink_plot.py")
    u.add_argument("--degradation", choices=["maintain-framerate", "balanced"],
                   help="the encoder's degradation preference (default: maintain resolution)")
    w = sub.add_parser("viewers")
    w.add_argument("counts", type=int, nargs="*", default=[1, 4, 8])
    w.add_argument("--seconds", type=float, default=20)
    w.add_argument("--settle", type=float, default=8)
    u.add_argument("--not-screencast", action="store_true",
                   help="a video source not marked as screen content (the engine may then scale it down)")
    k = sub.add_parser("links", help="ours against Chromium on a link with delay, jitter, loss and caps")
    k.add_argument("cases", nargs="*", help=f"link cases such as rtt=100,jitter=10,loss=3,cap=1000,bursts "
                                          f"(default: {' '.join(LINK_CASES)})")
    k.add_argument("--who", nargs="+", default=["ours", "chromium"], choices=["ours", "chromium"])
    k.add_argument("--rounds", type=int, default=1)
    k.add_argument("--seconds", type=float, default=30, help="impairment length (and the window of a delay alone)")
    k.add_argument("--clean", type=float, default=5)
    k.add_argument("--settle", type=float, default=8)
    k.add_argument("--kbps", type=int, default=4000)
    for p in (o, u, w, k):
        p.add_argument("--layers", type=int, choices=[1, 2],
                       help='the share\'s "layers" (1: one layer coded by the publisher\'s own encoder)')
    args = ap.parse_args()
    if args.layers:
        SHARE["layers"] = args.layers
    args.env = {}
    if getattr(args, "degradation", None):
        args.env["Z445_DEGRADATION"] = args.degradation
    if getattr(args, "not_screencast", False):
        args.env["Z445_SCREENCAST"] = "0"
    if getattr(args, "trace", None):
        args.env.update({"Z445_TRACE": "1", "Z445_RATE_TRACE": "1"})
        os.environ.setdefault("QUORVIX_LIVEKIT_LOG_LEVEL", "debug")
    {"outage": outage, "uplink": uplink, "viewers": viewers, "links": links}[args.what](args)


if __name__ == "__main__":
    main()

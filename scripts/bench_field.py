"""Field benchmarks of a 1920x1080 share at 30 fps, measured at real viewers (figures, no
thresholds: the machine is shared). Run through scripts/bench-field.sh.

  outage S...     silent outages of S seconds: when the viewer gets frames again
  uplink          2/5/10 % loss and 2 Mbit/s, 1 Mbit/s and 500 kbit/s caps of the helper's uplink
  viewers N...    one share watched by N viewers (half of them, rounded down, on the low layer)
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import livekit_rig  # noqa: E402
import field_rig  # noqa: E402
from capture_proc import CaptureProcess  # noqa: E402

IDENTITY = "quorvix-capture"
SHARE = {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 4000}
EXE = pathlib.Path(os.environ.get("QUORVIX_BUILD", ROOT / "build")) / "bin" / "quorvix-capture"


class Share:
    """A helper sharing the 1080p lab canvas, with its uplink under our control, and viewers."""

    def __init__(self, server, room, env=None):
        self.server, self.room = server, room
        self.cap = CaptureProcess(EXE, "--lab-synthetic", "--lab-canvas", "1920x1080",
                                  group=field_rig.HELPER_GID, env=env)
        if self.cap.wait_event(lambda e: True, 10) is None:
            raise RuntimeError("no ready event")
        field_rig.share(self.cap, server, room, IDENTITY, SHARE)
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


def uplink(args):
    cases = [("loss", p) for p in args.loss] + [("cap", k) for k in args.caps]
    rows = []
    with livekit_rig.LiveKitServer() as server, field_rig.Uplink() as link:
        for n, (kind, value) in enumerate(cases):
            s = Share(server, f"uplink-{n}", env=args.env)
            try:
                v = s.viewer()
                wait_frames(v)
                time.sleep(args.settle)
                t0 = time.monotonic()
                time.sleep(args.clean)
                clean = {"fps": round(v.fps(t0, time.monotonic()), 1), "size": v.size(t0, time.monotonic())}
                print(json.dumps({"clean": clean}), file=sys.stderr, flush=True)
                link.loss(value) if kind == "loss" else link.cap(int(value))
                mark = len(s.cap.snapshot())
                on_at = time.monotonic()
                time.sleep(args.seconds)
                off_at = time.monotonic()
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
                       "recovery_s": recovered(v, off_at, clean["size"], 0.8 * clean["fps"])}
                rows.append(row)
                print(json.dumps(row), flush=True)
            finally:
                link.clear()
                s.close()
    return rows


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


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    o = sub.add_parser("outage")
    o.add_argument("seconds", type=float, nargs="+")
    o.add_argument("--everyone", action="store_true", help="cut the whole loopback (server and viewer too)")
    u = sub.add_parser("uplink")
    u.add_argument("--loss", type=float, nargs="*", default=[2, 5, 10])
    u.add_argument("--caps", type=float, nargs="*", default=[2000, 1000, 500])
    u.add_argument("--seconds", type=float, default=30, help="impairment length")
    u.add_argument("--clean", type=float, default=8)
    u.add_argument("--settle", type=float, default=10)
    u.add_argument("--degradation", choices=["maintain-framerate", "balanced"],
                   help="the encoder's degradation preference (default: maintain resolution)")
    w = sub.add_parser("viewers")
    w.add_argument("counts", type=int, nargs="*", default=[1, 4, 8])
    w.add_argument("--seconds", type=float, default=20)
    w.add_argument("--settle", type=float, default=8)
    u.add_argument("--not-screencast", action="store_true",
                   help="a video source not marked as screen content (the engine may then scale it down)")
    for p in (o, u, w):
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
    {"outage": outage, "uplink": uplink, "viewers": viewers}[args.what](args)


if __name__ == "__main__":
    main()

"""A long share: the capture helper publishes its 1920x1080 lab canvas at 30 fps with audio to a
real LiveKit server and a real viewer; every 10 s the helper's RSS, threads, descriptors and CPU,
the sent and received frame rates and the longest gap between received frames are sampled.
Writes JSON and a PNG plot and prints a verdict. Run through scripts/soak.sh."""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench import HELPER, ROOT  # noqa: E402  (and the test rigs on the path)

import livekit_rig  # noqa: E402
import field_rig  # noqa: E402
from capture_proc import CaptureProcess  # noqa: E402

IDENTITY = "quorvix-capture"
SHARE = {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 4000}
# Verdict bounds: what a user would call a steady share.
MAX_RSS_SLOPE_MB_PER_H = 10.0
MIN_FPS = 20.0
MAX_FREEZE_S = 1.0


def slope_per_hour(ts: list[float], ys: list[float]) -> float:
    n = len(ts)
    if n < 2:
        return 0.0
    mt, my = sum(ts) / n, sum(ys) / n
    den = sum((t - mt) ** 2 for t in ts)
    return sum((t - mt) * (y - my) for t, y in zip(ts, ys)) / den * 3600 if den else 0.0


def key_zoom(series) -> bool:
    return series[0][0] == "rss_mb"


def png_plot(samples: list[dict], warmup_s: float, path: pathlib.Path, title: str) -> None:
    """Four stacked panels against minutes: RSS; threads and descriptors; CPU; frame rates and
    the longest gap between received frames."""
    from PIL import Image, ImageDraw

    W, left, right, top, ph, gap = 1000, 70, 20, 44, 150, 38
    panels = [
        ("helper RSS (MB)", [("rss_mb", (31, 119, 180))], None),
        ("threads / descriptors", [("threads", (44, 160, 44)), ("fds", (148, 103, 189))], None),
        ("helper CPU (% of one core)", [("cpu_percent", (214, 39, 40))], None),
        ("frame rate (fps)", [("sent_fps", (255, 127, 14)), ("received_fps", (31, 119, 180))], 35.0),
        ("longest gap between received frames in each 10 s (ms)", [("max_gap_ms", (90, 90, 90))], None),
    ]
    H = top + len(panels) * (ph + gap) + 10
    img = Image.new("RGB", (W, H), "white")
    d = ImageDraw.Draw(img)
    d.text((left, 12), title, fill="black")
    xs = [s["t"] / 60 for s in samples]
    xmax = max(xs[-1] if xs else 1, 1e-3)
    pw = W - left - right

    def px(m):
        return left + m / xmax * pw

    for i, (label, series, fixed) in enumerate(panels):
        y0 = top + i * (ph + gap)
        vals = [s[k] for s in samples for k, _ in series if s.get(k) is not None]
        vmax = fixed or (max(vals) * 1.15 if vals and max(vals) > 0 else 1)
        # RSS on a zoomed scale, so that a slow growth shows.
        vmin = min(vals) * 0.9 if key_zoom(series) and vals else 0.0
        d.rectangle([left, y0, left + pw, y0 + ph], outline=(150, 150, 150))
        d.text((left, y0 - 13), label, fill="black")
        for frac in (0, 0.5, 1):
            yy = y0 + ph - frac * ph
            d.text((4, yy - 6), f"{vmin + (vmax - vmin) * frac:.0f}", fill="black")
        d.line([px(warmup_s / 60), y0, px(warmup_s / 60), y0 + ph], fill=(200, 200, 200))
        for j, (key, colour) in enumerate(series):
            pts = [(px(x), y0 + ph - (min(s[key], vmax) - vmin) / (vmax - vmin) * ph)
                   for x, s in zip(xs, samples) if s.get(key) is not None]
            if len(pts) > 1:
                d.line(pts, fill=colour, width=2)
            d.text((left + pw - 150, y0 + 4 + 13 * j), key, fill=colour)
        step = max(1, int(xmax) // 6)
        for m in range(0, int(xmax) + 1, step):
            d.text((px(m) - 10, y0 + ph + 3), f"{m} min", fill="black")
    img.save(path)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--interval", type=float, default=10)
    ap.add_argument("--out", default=str(ROOT / "build" / "soak"))
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    exe = HELPER
    duration = args.minutes * 60
    warmup = min(300.0, duration / 5)

    with livekit_rig.LiveKitServer() as server:
        room = "soak"
        cap = CaptureProcess(exe, "--lab-synthetic", "--lab-canvas", "1920x1080")
        viewer = None
        try:
            if cap.wait_event(lambda e: True, 10) is None:
                raise RuntimeError("no ready event")
            field_rig.share(cap, server, room, IDENTITY, SHARE, audio="system-mix")
            viewer = field_rig.FrameClock(server, room, IDENTITY, identity="soak-viewer").start()
            sampler = field_rig.ProcSampler(cap.proc.pid)
            sampler.sample()
            t_start = time.monotonic()
            samples = []
            next_at = t_start + args.interval
            while True:
                time.sleep(max(0.0, next_at - time.monotonic()))
                now = time.monotonic()
                if cap.proc.poll() is not None:
                    raise RuntimeError("the helper exited:\n" + cap.describe())
                ended = [e for e in cap.snapshot() if field_rig.lost(e)]
                if ended:
                    raise RuntimeError("the share ended:\n" + cap.describe())
                stats = [e["d"] for e in cap.snapshot()[-int(args.interval * 2):] if e.get("t") == "stats"]
                s = sampler.sample()
                s["t"] = round(now - t_start, 1)
                s["sent_fps"] = sum(d["fps"] for d in stats) / len(stats) if stats else 0.0
                s["sent_kbps"] = sum(d["bitrateKbps"] for d in stats) / len(stats) if stats else 0.0
                s["received_fps"] = viewer.fps(now - args.interval, now)
                gaps = viewer.gaps(now - args.interval, now)
                s["max_gap_ms"] = max(gaps) * 1000 if gaps else None
                s["received_size"] = viewer.size(now - args.interval, now)
                s["audio_frames"] = viewer.audio_frames
                samples.append(s)
                print(json.dumps({k: (round(v, 2) if isinstance(v, float) else v) for k, v in s.items()}), flush=True)
                if now - t_start >= duration:
                    break
                next_at += args.interval
        finally:
            if viewer is not None:
                viewer.close()
            cap.close()

    after = [s for s in samples if s["t"] >= warmup]
    slope = slope_per_hour([s["t"] for s in after], [s["rss_mb"] for s in after])
    floor = min(s["received_fps"] for s in after)
    freeze = max(s["max_gap_ms"] or 0 for s in samples) / 1000
    verdict = {
        "minutes": args.minutes, "share": SHARE, "warmup_s": warmup,
        "rss_mb_first_after_warmup": after[0]["rss_mb"], "rss_mb_last": samples[-1]["rss_mb"],
        "rss_slope_mb_per_h": round(slope, 2), "received_fps_floor": round(floor, 1),
        "sent_fps_floor": round(min(s["sent_fps"] for s in after), 1),
        "longest_freeze_s": round(freeze, 3),
        "threads": [min(s["threads"] for s in after), max(s["threads"] for s in after)],
        "fds": [min(s["fds"] for s in after), max(s["fds"] for s in after)],
        "cpu_percent_mean": round(sum(s["cpu_percent"] for s in after) / len(after), 1),
        "audio_frames": samples[-1]["audio_frames"],
    }
    verdict["steady"] = (slope <= MAX_RSS_SLOPE_MB_PER_H and floor >= MIN_FPS and freeze <= MAX_FREEZE_S
                         and verdict["threads"][0] == verdict["threads"][1] and verdict["fds"][0] == verdict["fds"][1])
    (out / "soak.json").write_text(json.dumps({"verdict": verdict, "samples": samples}, indent=1))
    title = (f"{args.minutes:g}-minute share, 1920x1080 @ 30 fps + audio, one viewer: "
             f"RSS slope {slope:+.1f} MB/h, fps floor {floor:.1f}, longest freeze {freeze * 1000:.0f} ms")
    png_plot(samples, warmup, out / "soak.png", title)
    print("verdict: " + json.dumps(verdict))
    print(f"{'STEADY' if verdict['steady'] else 'NOT STEADY'}: RSS {slope:+.1f} MB/h after warm-up "
          f"(bound {MAX_RSS_SLOPE_MB_PER_H}), received frame-rate floor {floor:.1f} fps (bound {MIN_FPS}), "
          f"longest freeze {freeze * 1000:.0f} ms (bound {MAX_FREEZE_S * 1000:.0f}); "
          f"threads {verdict['threads']}, descriptors {verdict['fds']}; files in {out}")
    return 0 if verdict["steady"] else 1


if __name__ == "__main__":
    sys.exit(main())

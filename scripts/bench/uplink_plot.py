"""Plots of the capped-uplink runs that `scripts/bench-field.sh uplink --trace DIR` saved: per run,
the engine's target and bandwidth estimate against what was sent, the access units' sizes with
key-frame requests and key frames, the capped queue (backlog, drops) and the frames a viewer got.
Also prints a summary line per run.

  .venv/bin/python scripts/bench/uplink_plot.py DIR [DIR ...]     writes DIR/NAME.png per run
"""
from __future__ import annotations

import json
import pathlib
import statistics
import sys


def series(data: dict) -> dict:
    t0 = data["on_at"]
    rate = data["rate"]
    fb = [r for r in rate if r["what"] == "feedback"]
    units = [r for r in rate if r["what"] == "unit"]
    layers = [r for r in rate if r["what"] == "layer"]
    return {
        "t0": t0,
        "target": [(r["at"] - t0, r["target_bps"] / 1000) for r in fb if r.get("target_bps")],
        "key_requests": [r["at"] - t0 for r in fb if r.get("key_request") == 1],
        "units": [(r["at"] - t0, r["bytes"] / 1000, r.get("key") == 1) for r in units],
        "bwe": [(r["at"] - t0, r["bwe_bps"] / 1000) for r in layers if r.get("bwe_bps")],
        "layer_bytes": [(r["at"] - t0, r["bytes"], r.get("rid", "")) for r in layers],
        "queue": [(q["at"] - t0, q) for q in data["queue"]],
        "arrivals": [a - t0 for a in data["arrivals"]],
    }


def sent_kbps(layer_bytes):
    """Sent rate of all layers between successive figures calls."""
    by_rid: dict = {}
    for t, b, rid in layer_bytes:
        by_rid.setdefault(rid, []).append((t, b))
    total: dict = {}
    for pts in by_rid.values():
        for (ta, ba), (tb, bb) in zip(pts, pts[1:]):
            if tb > ta and bb >= ba:
                total[round(tb, 1)] = total.get(round(tb, 1), 0) + (bb - ba) * 8 / 1000 / (tb - ta)
    return sorted(total.items())


def summary(name: str, data: dict, s: dict) -> dict:
    span = data["off_at"] - data["on_at"]
    inside = lambda t: 0 <= t <= span  # noqa: E731
    q = [x for t, x in s["queue"] if inside(t)]
    drops = (q[-1]["dropped"] - q[0]["dropped"]) if len(q) > 1 else None
    sent_pkts = (q[-1]["sent_pkts"] - q[0]["sent_pkts"]) if len(q) > 1 else None
    units = [u for u in s["units"] if inside(u[0])]
    keys = [u for u in units if u[2]]
    bwe = [b for t, b in s["bwe"] if inside(t)]
    target = [b for t, b in s["target"] if inside(t)]
    return {
        "run": name, **{k: data["row"].get(k) for k in ("impairment", "fps", "freezes_over_500ms", "longest_gap_s",
                                                       "recovery_s")},
        "queue_drops": drops, "drop_pct": round(100 * drops / max(1, drops + sent_pkts), 1) if drops is not None else None,
        "max_backlog_pkts": max((x["backlog_pkts"] for x in q), default=None),
        "key_requests": sum(inside(t) for t in s["key_requests"]),
        "key_frames": len(keys), "key_kB_max": round(max((u[1] for u in keys), default=0), 1),
        "unit_kB_median": round(statistics.median([u[1] for u in units]), 1) if units else None,
        "bwe_kbps_min": round(min(bwe)) if bwe else None, "bwe_kbps_median": round(statistics.median(bwe)) if bwe else None,
        "target_kbps_min": round(min(target)) if target else None,
    }


def plot(path: pathlib.Path, data: dict, s: dict) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    span = data["off_at"] - data["on_at"]
    fig, ax = plt.subplots(4, 1, figsize=(12, 11), sharex=True)
    a = ax[0]
    if s["target"]:
        a.plot(*zip(*s["target"]), label="engine target to our encoder (kbit/s)", lw=1)
    if s["bwe"]:
        a.plot(*zip(*s["bwe"]), label="available outgoing bit rate (estimate)", lw=1.5)
    sk = sent_kbps(s["layer_bytes"])
    if sk:
        a.plot(*zip(*sk), label="sent (layer bytes)", lw=1, alpha=0.7)
    a.axvspan(0, span, color="grey", alpha=0.1, label="cap")
    a.set_yscale("log")
    a.set_ylabel("kbit/s")
    a.legend(fontsize=8)
    a.set_title(f"{path.stem}: {data['row'].get('impairment')}, viewer fps {data['row'].get('fps')}, "
                f"freezes {data['row'].get('freezes_over_500ms')}")
    a = ax[1]
    if s["units"]:
        t, kb, key = zip(*s["units"])
        a.scatter(t, kb, s=4, c=["red" if k else "C0" for k in key])
    for r in s["key_requests"]:
        a.axvline(r, color="orange", lw=0.5, alpha=0.6)
    if s["target"]:
        a.plot([t for t, _ in s["target"]], [b / 8 / 30 for _, b in s["target"]], color="k", lw=0.8,
               label="target / 30 fps (kB)")
        a.legend(fontsize=8)
    a.set_yscale("log")
    a.set_ylabel("access unit kB (red: key; orange: key request)")
    a = ax[2]
    if s["queue"]:
        t = [x for x, _ in s["queue"]]
        a.plot(t, [q["backlog_pkts"] for _, q in s["queue"]], label="backlog (packets)")
        d0 = s["queue"][0][1]["dropped"]
        a.plot(t, [q["dropped"] - d0 for _, q in s["queue"]], label="drops (cumulative)")
        a.legend(fontsize=8)
    a.set_ylabel("capped queue")
    a = ax[3]
    arr = s["arrivals"]
    bins = [i * 0.25 for i in range(int(-12 / 0.25), int((span + 40) / 0.25))]
    counts = {}
    for x in arr:
        counts[int(x // 0.25)] = counts.get(int(x // 0.25), 0) + 1
    a.plot(bins, [counts.get(int(b // 0.25), 0) * 4 for b in bins], lw=0.8)
    a.set_ylabel("viewer fps (250 ms bins)")
    a.set_xlabel("s since the cap")
    a.set_xlim(-5, span + 15)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main(argv):
    for folder in map(pathlib.Path, argv or ["."]):
        for f in sorted(folder.rglob("*.json")):
            data = json.loads(f.read_text())
            s = series(data)
            print(json.dumps(summary(str(f.relative_to(folder)), data, s)))
            plot(f.with_suffix(".png"), data, s)


if __name__ == "__main__":
    main(sys.argv[1:])

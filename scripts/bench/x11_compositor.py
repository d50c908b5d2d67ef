"""A 1920x1080 display share at 30 fps on Xvfb, with and without a compositing manager, watched by
a real viewer through a real LiveKit server: frames per second received, and the CPU of the
helper, of the compositor and of the X server. The screen changes every frame (a full-screen
window repainted about 120 times a second). Figures only. Run through scripts/bench-x11.sh.
Usage: x11_compositor.py [SECONDS] [COMPOSITOR...]   (compositors: picom, xcompmgr)"""
from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from bench import BUILD  # noqa: E402  (and the test rigs on the path)

import livekit_rig  # noqa: E402
import field_rig  # noqa: E402
from capture_proc import CaptureProcess  # noqa: E402
from x11_harness import Compositor, _start_server  # noqa: E402

IDENTITY = "quorvix-capture"
SHARE = {"width": 1920, "height": 1080, "fps": 30, "maxBitrateKbps": 4000}
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
COMPOSITORS = sys.argv[2:] or ["picom"]


def cpu_of(pids):
    samplers = {k: field_rig.ProcSampler(p) for k, p in pids.items() if p}
    for s in samplers.values():
        s.sample()
    return lambda: {k: round(s.sample()["cpu_percent"], 1) for k, s in samplers.items()}


def run(server, compositor, n):
    xvfb, display = _start_server(["Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"])
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env["DISPLAY"] = display
    procs = []
    cap = viewer = None
    try:
        comp = None
        if compositor:
            comp = subprocess.Popen(Compositor.COMMANDS[compositor], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(comp)
            time.sleep(1)
        anim = subprocess.Popen([str(BUILD / "bin" / "x11_capture_bench"), "animate", str(int(SECONDS * 3 + 60))],
                                env=env)
        procs.append(anim)
        time.sleep(1)
        cap = CaptureProcess(BUILD / "bin" / "quorvix-capture", env=env)
        if cap.wait_event(lambda e: e.get("t") == "ready", 10) is None:
            raise RuntimeError("no ready event")
        mark = len(cap.snapshot())
        cap.send("listSources")
        sources = cap.wait_event(lambda e: e.get("t") == "sources", 15, mark)
        display_id = sources["d"]["sources"][0]["id"]
        room = f"x11-compositor-{n}"
        token = server.token(IDENTITY, room)
        cap.hide(token, server.api_secret)
        mark = len(cap.snapshot())
        cap.send("start", {"sourceId": display_id, "audio": "none",
                           "publish": {"url": server.url, "token": token, "share": SHARE}})
        ev = cap.wait_event(lambda e: e.get("t") in ("error", "state"), 60, mark)
        if ev is None or ev["d"].get("state") != "capturing":
            raise RuntimeError("the share did not start:\n" + cap.describe())
        viewer = field_rig.FrameClock(server, room, IDENTITY).start()
        if not livekit_rig.wait_until(lambda: viewer.video_frames > 30, 60, 0.2):
            raise RuntimeError("the viewer got no frames")
        time.sleep(3)
        cpu = cpu_of({"helper": cap.proc.pid, "compositor": comp.pid if comp else None, "Xvfb": xvfb.pid})
        mark = len(cap.snapshot())
        t0 = time.monotonic()
        time.sleep(SECONDS)
        t1 = time.monotonic()
        stats = [e["d"] for e in cap.snapshot()[mark:] if e.get("t") == "stats"]
        row = {"desktop": f"Xvfb + {compositor}" if compositor else "Xvfb alone",
               "fps_received": round(viewer.fps(t0, t1), 1), "size": viewer.size(t0, t1),
               "fps_sent": round(sum(d["fps"] for d in stats) / max(1, len(stats)), 1),
               "load_average": round(os.getloadavg()[0], 1),
               **{f"{k}_cpu_percent": v for k, v in cpu().items()}}
        print(json.dumps(row), flush=True)
    finally:
        if viewer:
            viewer.close()
        if cap:
            cap.close()
        livekit_rig.stop_processes([*procs, xvfb])


def main():
    with livekit_rig.LiveKitServer() as server:
        for n, compositor in enumerate([None, *COMPOSITORS]):
            run(server, compositor, n)


main()

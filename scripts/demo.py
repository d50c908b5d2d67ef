"""Main job: the whole publishing path on this machine.

Starts a local LiveKit server, has quorvix-capture publish its lab canvas (a moving stripe pattern
and a tone) into a room exactly as the host app would ask it to, lets a real LiveKit subscriber
receive it and save a frame as a PNG, prints a few of the helper's statistics, and stops everything.
"""
import argparse
import logging
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import livekit_rig  # noqa: E402
from capture_proc import CaptureProcess  # noqa: E402

ROOM = "quorvix-demo"
IDENTITY = "quorvix-capture"


def say(text: str = "") -> None:
    print(text, flush=True)


def describe_stats(d: dict) -> str:
    text = f"{d['fps']:5.1f} fps  {d['bitrateKbps']:7.1f} kbit/s  dropped {d['droppedFrames']}"
    if "width" in d:
        text += f"  published {d['width']}×{d['height']}"
    for layer in d.get("videoLayers", []):
        text += (f"  | layer {layer.get('rid')}: {layer.get('width')}×{layer.get('height')}"
                 f" {layer.get('fps', 0):.0f} fps {layer.get('bitrateKbps', 0):.0f} kbit/s")
    return text


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stats", type=int, default=4, help="how many stats lines to show")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "demo" / "received-frame.png",
                    help="where to save the frame the subscriber received")
    args = ap.parse_args()
    # The viewer's SDK reports its own queue housekeeping as warnings; only its errors matter here.
    logging.getLogger("livekit").setLevel(logging.ERROR)

    exe = ROOT / "build" / "bin" / "quorvix-capture"
    if not exe.exists():
        say(f"{exe} is not built: run scripts/build.sh")
        return 1

    # Everything below talks only to this machine; a network namespace of our own makes sure of it.
    livekit_rig.isolate_network()
    say("Starting a local LiveKit server on 127.0.0.1 ...")
    with livekit_rig.LiveKitServer() as server:
        say(f"  server at {server.url}, room \"{ROOM}\"")
        cap = CaptureProcess(exe, "--lab-synthetic")
        sub = None
        try:
            if cap.wait_event(lambda e: e.get("t") == "ready", 10) is None:
                say("quorvix-capture did not start:\n" + cap.describe())
                return 1
            say("Starting quorvix-capture --lab-synthetic and asking it to publish the lab canvas ...")
            token = server.token(IDENTITY, ROOM)
            cap.hide(token, server.api_secret)
            cap.send("start", {"sourceId": "lab:canvas", "audio": "system-mix",
                               "publish": {"url": server.url, "token": token,
                                           "share": {"width": 1920, "height": 1080, "fps": 30,
                                                     "maxBitrateKbps": 3000}}})
            ev = cap.wait_event(lambda e: e.get("t") in ("state", "error"), 45)
            if ev is None or ev["d"].get("state") != "capturing":
                say("The capture did not start:\n" + cap.describe())
                return 1
            after = cap.index_of(ev)
            say("  the helper reports: capturing")

            def listed():
                p = server.participant(ROOM, IDENTITY)
                return p if p and len(p.tracks) >= 2 else None
            p = livekit_rig.wait_until(listed, 10, 0.25)
            if p:
                for t in p.tracks:
                    say(f"  the server lists track \"{t.name}\": {t.kind}, source {t.source}"
                        + (f", {t.mime_type}, {t.width}×{t.height}" if t.kind == "video" else f", {t.mime_type}"))

            say("Joining the room as a viewer ...")
            sub = livekit_rig.Subscriber(server, ROOM, IDENTITY).start()
            frames = sub.wait_video(count=30, timeout=30)
            if not frames:
                say("The viewer received no video.\n" + cap.describe())
                return 1
            fit = livekit_rig.fit_stripes(frames[-1].luma)
            args.out.parent.mkdir(parents=True, exist_ok=True)
            png = sub.save_png(args.out, frames[-1])
            say(f"  received {sub.video_frames} video frames ({frames[-1].width}×{frames[-1].height});"
                f" the stripe pattern matches {fit.match:.0%} of columns")
            sub.wait_audio(frames=20, timeout=10)
            say(f"  received {sub.audio_frames} audio frames ({sub.audio_rate} Hz, {sub.audio_channels} ch,"
                f" peak {sub.audio_peak})")
            say(f"  saved a received frame as {png}")

            say("Statistics from the helper (twice a second):")
            seen = 0
            deadline = time.monotonic() + args.stats * 0.5 + 5
            index = max(after, len(cap.snapshot()) - 1)   # from now on, not the backlog
            while seen < args.stats and time.monotonic() < deadline:
                ev = cap.wait_event(lambda e: e.get("t") == "stats", 2, index + 1)
                if ev is None:
                    break
                index = cap.index_of(ev)
                say("  " + describe_stats(ev["d"]))
                seen += 1

            say("Stopping ...")
            mark = len(cap.snapshot())
            cap.send("stop")
            if cap.wait_state("stopped", 20, mark) is None:
                say("The helper did not answer stop.\n" + cap.describe())
                return 1
            say("  the helper reports: stopped")
            return 0
        finally:
            if sub is not None:
                sub.close()
            cap.close()
    # The server stops when the block ends.


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)

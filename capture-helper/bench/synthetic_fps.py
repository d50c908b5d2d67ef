"""Benchmark: does the synthetic source at 640x360 hold a 60 fps publish target? Runs the helper
over the recording publisher for a few seconds and prints the frame rate its "stats" report."""
import json
import os
import pathlib
import subprocess
import sys
import time

build = pathlib.Path(os.environ.get("QUORVIX_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 6.0
proc = subprocess.Popen([str(build / "bin" / "quorvix-capture-fakepub"), "--lab-synthetic"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
proc.stdin.write(json.dumps({"t": "start", "d": {"sourceId": "lab:canvas", "audio": "system-mix",
    "publish": {"url": "ws://127.0.0.1:1", "token": "t",
                "share": {"width": 640, "height": 360, "fps": 60, "maxBitrateKbps": 3000}}}}) + "\n")
proc.stdin.flush()
rates = []
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    event = json.loads(proc.stdout.readline())
    if event["t"] == "stats":
        rates.append(event["d"]["fps"])
proc.stdin.close()
proc.wait(timeout=10)
steady = rates[1:] or rates
print(f"synthetic 640x360 @ 60 fps target: {len(rates)} ticks, mean fps {sum(steady)/len(steady):.2f}, "
      f"min {min(steady):.0f}, max {max(steady):.0f}")

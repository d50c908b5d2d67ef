"""End-to-end encryption's cost at a real subscriber (see bench-e2ee.sh)."""
import os, pathlib, subprocess, sys, time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import bench  # noqa: E402  (and the test rigs on the path)
import numpy as np
import livekit_rig

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
KEY = "benchmark passphrase"
BLOCK = 32


class StampReader(livekit_rig.Subscriber):
    """Reads the push time out of every top-layer frame instead of keeping the frames."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.ages: list[float] = []

    def _on_video(self, width, height, y, rgba):
        now = int(time.monotonic() * 1000) & 0xFFFFFFFF
        if width != 1920:
            return
        stride = len(y) // height
        row = np.frombuffer(y, dtype=np.uint8)[(BLOCK // 2) * stride:(BLOCK // 2) * stride + width]
        stamp = sum(1 << i for i in range(32) if row[i * BLOCK + BLOCK // 2] >= 128)
        age = (now - stamp) & 0xFFFFFFFF
        if age < 10000:
            with self._lock:
                self.video_frames += 1
                self.ages.append(age)


def run(server, mode):
    room = f"bench-{mode}"
    env = bench.program_env(server, "bench", room, LK_KEY=KEY)
    sub = StampReader(server, room, "bench", shared_key=KEY.encode() if mode == "encrypted" else None).start()
    try:
        proc = subprocess.Popen([bench.program("lk_e2ee_bench"), mode, str(SECONDS)],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out, _ = proc.communicate(timeout=SECONDS + 120)
    finally:
        sub.close()
    result = [l for l in out.splitlines() if '"mode"' in l]
    if proc.returncode != 0 or not result:
        sys.exit(f"{mode}: the bench program failed ({proc.returncode})")
    import json
    r = json.loads(result[0])
    ages = np.array(sub.ages[len(sub.ages) // 5:])   # past the first fifth: the encoder has ramped up
    return r, ages


with livekit_rig.LiveKitServer() as server:
    print(f"1920x1080@30, 6000 kbit/s cap, {SECONDS} s per run, {os.cpu_count()} cores (shared and noisy: one run, not a statistic)")
    print("| share | publisher CPU (% of one core) | frame age p50 / p95 (ms) | frames timed | bytes sent |")
    print("|---|---|---|---|---|")
    for mode in ("clear", "encrypted"):
        r, ages = run(server, mode)
        p50, p95 = (np.percentile(ages, 50), np.percentile(ages, 95)) if ages.size else (float("nan"),) * 2
        print(f"| {mode} | {r['cpu_percent_of_one_core']:.0f} | {p50:.0f} / {p95:.0f} | {ages.size} | {r['bytes_sent']} |", flush=True)

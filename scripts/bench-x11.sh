#!/usr/bin/env bash
# Benchmark of the capture helper's x11 backend against ffmpeg's x11grab, in one run on a private
# Xvfb (1920x1080) whose screen changes every frame:
#   1. capture + NV12 conversion of the whole display at 60 fps: achieved fps, CPU per frame
#      (ours, and the X server's share), and the same for `ffmpeg -f x11grab ... -pix_fmt nv12`;
#   2. five 1080p window thumbnails per getThumbnails call: wall time.
# Installs ffmpeg when missing (the benchmark only; the tests do not need it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-10}"
bin="${BUILD_DIR:-build}/bin"
bash scripts/build.sh
if ! command -v ffmpeg >/dev/null; then
  echo "bench: installing ffmpeg"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ffmpeg >/dev/null
fi

exec 3< <(:)
fifo="$(mktemp -u)"; mkfifo "$fifo"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; kill $anim 2>/dev/null; rm -f "$fifo"' EXIT
anim=""
read -t 10 num < "$fifo"
export DISPLAY=":$num"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

"$bin/x11_capture_bench" animate $((seconds * 2 + 10)) &
anim=$!
sleep 1

x0=$(ticks $xvfb)
ours=$("$bin/x11_capture_bench" capture "$seconds")
x1=$(ticks $xvfb)
fps=$(echo "$ours" | awk '{print $2}')
echo "quorvix x11 capture + NV12, 1920x1080 @60: $ours x_server_cpu_percent $(( (x1 - x0) * 100 / hz / (seconds + 1) ))"

x0=$(ticks $xvfb)
start=$(date +%s.%N)
ff=$( { /usr/bin/time -f "%U %S" ffmpeg -hide_banner -nostats -loglevel error -f x11grab -framerate 60 \
        -video_size 1920x1080 -i "$DISPLAY" -t "$seconds" -pix_fmt nv12 -f rawvideo -y /dev/null; } 2>&1 | tail -1)
end=$(date +%s.%N)
x1=$(ticks $xvfb)
frames=$((seconds * 60))
echo "ffmpeg x11grab -> nv12, 1920x1080 @60: $(awk -v u="${ff% *}" -v s="${ff#* }" -v n=$frames -v a="$start" -v b="$end" \
  'BEGIN {w = b - a; printf "fps_at_most %.1f cpu_ms_per_frame %.2f cpu_percent %.0f", n / w, (u + s) * 1000 / n, (u + s) / w * 100}') x_server_cpu_percent $(( (x1 - x0) * 100 / hz / seconds ))"
kill $anim 2>/dev/null || true

# Thumbnails: five full-size windows, twenty calls.
PYTHONPATH=capture-helper/tests QUORVIX_BUILD="$root/${BUILD_DIR:-build}" .venv/bin/python - "$bin" <<'PY'
import json, os, subprocess, sys, time
bin_dir = sys.argv[1]
wins = []
for i, colour in enumerate(["ff0000", "00ff00", "0000ff", "ffff00", "00ffff"]):
    p = subprocess.Popen([f"{bin_dir}/x11_testwin", "--title", f"Big {i}", "--color", colour,
                          "--pos", "0,0", "--size", "1920x1080"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    wins.append((p, int(p.stdout.readline().split()[1])))
h = subprocess.Popen([f"{bin_dir}/quorvix-capture"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
h.stdout.readline()
ids = [f"window:{w}" for _, w in wins]
times = []
for _ in range(20):
    t = time.monotonic()
    h.stdin.write(json.dumps({"t": "getThumbnails", "d": {"sourceIds": ids}}) + "\n"); h.stdin.flush()
    items = json.loads(h.stdout.readline())["d"]["items"]
    times.append(time.monotonic() - t)
    assert sum("thumbnail" in i for i in items) == 5, items
h.stdin.close(); h.wait(10)
for p, _ in wins:
    p.terminate()
times.sort()
print(f"getThumbnails, five 1920x1080 windows: median {times[10] * 1000:.1f} ms, "
      f"best {times[0] * 1000:.1f} ms, worst {times[-1] * 1000:.1f} ms")
PY

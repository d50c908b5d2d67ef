#!/usr/bin/env bash
# Benchmark of the capture helper's x11 backend against ffmpeg's x11grab, in one run on a private
# Xvfb (1920x1080) whose screen changes every frame:
#   1. side effect of an idle helper: the X server's CPU while the screen animates, without the
#      helper and with a helper that has listed sources and taken thumbnails and then waits;
#   2. capture + NV12 conversion of the whole display at 60 fps: achieved fps, CPU (ours, and the
#      X server's above what the animation alone costs it), and the same for
#      `ffmpeg -f x11grab ... -pix_fmt nv12`;
#   3. five 1080p window thumbnails per getThumbnails call (four of them covered): wall time;
#   4. "X11 + compositor": a 1080p30 display share watched by a real viewer through a real LiveKit
#      server, on a fresh Xvfb alone and under picom and xcompmgr: fps received and sent, CPU of
#      the helper, the compositor and the X server (scripts/bench/x11_compositor.py, in a network
#      namespace of its own).
# Figures only, no thresholds: the machine is shared. Usage: bench-x11.sh [SECONDS]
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
# set -e holds inside the trap too: a kill of what already ended must not turn a finished run into a failure.
trap 'kill $xvfb 2>/dev/null || true; kill $anim 2>/dev/null || true; rm -f "$fifo"' EXIT
anim=""
read -t 10 num < "$fifo"
export DISPLAY=":$num"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

"$bin/x11_capture_bench" animate $((seconds * 5 + 15)) &
anim=$!
sleep 1

# Sets xcpu to the X server's CPU in percent of one core while the command in "$@" runs (or over
# `seconds` when there is none).
x_cpu() {
  local x0 x1 t0 t1
  x0=$(ticks $xvfb); t0=$(date +%s.%N)
  if [ $# -gt 0 ]; then "$@"; else sleep "$seconds"; fi
  x1=$(ticks $xvfb); t1=$(date +%s.%N)
  xcpu=$(awk -v t=$((x1 - x0)) -v hz=$hz -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", t / hz / (b - a) * 100}')
}

# 1. Idle side effect.
x_cpu; base=$xcpu
coproc idle { "$bin/quorvix-capture"; }
read -r -t 10 _ <&"${idle[0]}"
echo '{"t":"listSources"}' >&"${idle[1]}"
read -r -t 10 sources <&"${idle[0]}"
ids=$(echo "$sources" | .venv/bin/python -c 'import json, sys; print(json.dumps([s["id"] for s in json.load(sys.stdin)["d"]["sources"]][:5]))')
echo "{\"t\":\"getThumbnails\",\"d\":{\"sourceIds\":$ids}}" >&"${idle[1]}"
read -r -t 10 _ <&"${idle[0]}"
x_cpu; with_helper=$xcpu
exec {idle[1]}>&-
wait "$idle_PID" 2>/dev/null || true
echo "X server CPU, screen animating, 1920x1080: without helper ${base}% / with an idle helper ${with_helper}% (after listSources and getThumbnails)"

# 2. Display capture against ffmpeg.
out=$(mktemp)
x_cpu eval '"$bin/x11_capture_bench" capture "$seconds" > "$out"'; ours_x=$xcpu
ours=$(cat "$out")
ours_cpu=$(echo "$ours" | awk '{print $6}')
echo "quorvix x11 capture + NV12, 1920x1080 @60: $ours x_server_cpu_percent $ours_x"

ff_run() {
  /usr/bin/time -f "%U %S %e" -o "$out" ffmpeg -hide_banner -nostats -loglevel error -f x11grab \
    -framerate 60 -video_size 1920x1080 -i "$DISPLAY" -t "$seconds" -pix_fmt nv12 -f rawvideo -y /dev/null
}
x_cpu ff_run; ff_x=$xcpu
read -r fu fs fe < "$out"; rm -f "$out"
ff_cpu=$(awk -v u="$fu" -v s="$fs" -v e="$fe" 'BEGIN {printf "%.0f", (u + s) / e * 100}')
echo "ffmpeg x11grab -> nv12, 1920x1080 @60: fps_at_most $(awk -v n=$((seconds * 60)) -v e="$fe" 'BEGIN {printf "%.1f", n / e}') cpu_percent $ff_cpu x_server_cpu_percent $ff_x"
awk -v o="$ours_cpu" -v ox="$ours_x" -v f="$ff_cpu" -v fx="$ff_x" -v b="$base" 'BEGIN {
  ot = o + ox - b; ft = f + fx - b
  printf "total CPU (process + X server above the animation alone): quorvix %.0f%%, ffmpeg %.0f%%, ratio %.2f\n", ot, ft, ot / ft }'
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

# 4. X11 + compositor.
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" bash scripts/in-netns.sh .venv/bin/python scripts/bench/x11_compositor.py \
  "$seconds" picom xcompmgr 2> >(grep -v "queue overflow" >&2)

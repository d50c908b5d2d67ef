#!/usr/bin/env bash
# Key event -> "down" line benchmarks of the shortcut helper (not part of the test run):
#   1. the helper alone (Google Benchmark): matching, the line, the write;
#   2. through a real X server (a private Xvfb): XTEST press -> X11 tap -> "down" line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
bash scripts/build.sh
bin="${BUILD_DIR:-build}/shortcuts"
"$bin/shortcuts_bench" --benchmark_min_time=1

dispfile="$(mktemp)"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$dispfile" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$dispfile"' EXIT
for _ in $(seq 100); do [ -s "$dispfile" ] && break; sleep 0.1; done
[ -s "$dispfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(cat "$dispfile")" "$bin/shortcuts_x11_latency" "${ROUNDS:-2000}"

#!/usr/bin/env bash
# Glass-to-glass latency and received frames per second of a 1080p30 X11 share (a screen that
# changes every frame) at a real viewer, our helper against a minimal publisher on the same engine
# (LiveKit's Python SDK pushing XShm grabs as BGRA), in alternating rounds of one run:
#   scripts/bench-latency.sh [--rounds 3] [--seconds 15] [--load N] [--kbps 3000] [--timing]
# --load N runs N busy processes beside both; --timing prints our helper's per-stage report
# (QUORVIX_CAPTURE_TIMING=1). Figures only, no thresholds: the machine may be shared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
BUILD_TARGETS="${BUILD_TARGETS:-quorvix-capture}" bash scripts/build.sh
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" exec bash scripts/in-netns.sh .venv/bin/python scripts/bench_latency.py "$@"

#!/usr/bin/env bash
# Glass-to-glass latency and received frames per second of a 1080p30 X11 share (a screen that
# changes every frame) at a real viewer, our helper against a minimal publisher on the same engine
# (LiveKit's Python SDK pushing XShm grabs as BGRA), in alternating rounds of one run:
#   scripts/bench-latency.sh [--rounds 3] [--seconds 15] [--load N] [--kbps 3000] [--layers 1] [--timing] [--wayland]
# --layers 1: our share in one layer coded by the publisher's own encoder (else the engine's two).
# --load N runs N busy processes beside both; --timing prints our helper's per-stage report
# (QUORVIX_CAPTURE_TIMING=1). --wayland measures on the headless sway desktop instead, through
# the ScreenCast portal and PipeWire, against what the compositor's stream itself delivers (read
# with GStreamer's pipewiresrc) and the same engine publishing that stream (scripts/bench/latency.py).
# Figures only, no thresholds: the machine may be shared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
targets=quorvix-capture
[[ " $* " != *" --wayland "* ]] || targets="quorvix-capture wl_painter xdpw_shm_shim"
BUILD_TARGETS="${BUILD_TARGETS:-$targets}" bash scripts/build.sh
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" exec bash scripts/in-netns.sh .venv/bin/python scripts/bench/latency.py "$@"

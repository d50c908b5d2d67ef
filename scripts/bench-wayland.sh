#!/usr/bin/env bash
# Benchmark of the capture helper's wayland backend against its x11 backend, in one run: a whole
# 1920x1080 display captured at 30 fps and converted to NV12 (recording publisher stand-in), while
# the screen changes every frame. Wayland: the headless sway test desktop, through the portal and
# PipeWire, and the headless GNOME Shell and KWin desktops through their own portals (the screen
# picked in their dialog by the test driver); x11: Xvfb. `bench-wayland.sh SECONDS NAME` runs only
# the rows whose name holds NAME (sway, GNOME, KWin, x11). Prints the achieved fps and the CPU of
# the helper and of the desktop's own processes (compositor, portal backend, PipeWire / X server).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/build.sh
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" \
  .venv/bin/python scripts/bench/wayland.py "${1:-10}" ${2:+"$2"}

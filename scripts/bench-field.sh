#!/usr/bin/env bash
# Field benchmarks (not part of the tests) of a 1920x1080 share at 30 fps, measured at real
# viewers, in a network namespace of their own (root):
#   scripts/bench-field.sh outage 4 12 25      silent outages of the helper's uplink: frames again after ...
#   scripts/bench-field.sh uplink              2/5/10 % loss and 2000/1000/500 kbit/s caps
#   scripts/bench-field.sh viewers 1 4 8       one share, N viewers (half of them on the low layer)
#   scripts/bench-field.sh links [rtt=100,jitter=10,loss=3,cap=1000,bursts ...]
#                                              ours against Chromium behind the same delayed, lossy link
# Figures only, no thresholds: the machine may be shared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
BUILD_TARGETS="${BUILD_TARGETS:-quorvix-capture}" bash scripts/build.sh
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" exec bash scripts/in-netns.sh .venv/bin/python scripts/bench/field.py "$@"

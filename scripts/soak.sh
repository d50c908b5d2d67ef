#!/usr/bin/env bash
# A long share (not part of the test run): the capture helper publishes a 1920x1080 canvas at
# 30 fps with audio to a local LiveKit server and a real viewer, sampling the helper's resources
# and the frame rates every 10 s; writes soak.json and soak.png and prints a verdict.
#   scripts/soak.sh [--minutes 60] [--out DIR (default build/soak)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
BUILD_TARGETS="${BUILD_TARGETS:-quorvix-capture}" bash scripts/build.sh
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" exec bash scripts/in-netns.sh .venv/bin/python scripts/bench/soak.py "$@"

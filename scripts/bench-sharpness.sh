#!/usr/bin/env bash
# Static-text sharpness benchmark (not part of the tests): a 1920x1080 Xvfb full of 8 pt text
# shared at 30 fps into the rig's LiveKit server; SSIM/PSNR of the received luma against the
# screen after 1, 2 and 10 s of stillness, per still-refresh plan and bit rate; then the cost of a
# screen that changes once every 2 s (sender CPU, bytes per minute) against two continuously
# sending references: the same engine through LiveKit's Python SDK, and Chromium
# (getDisplayMedia and LiveKit's web client, from console/'s packages). Figures only, no
# thresholds: the machine may be shared.
#   scripts/bench-sharpness.sh                         the built-in plan against none
#   scripts/bench-sharpness.sh --plans 0/0 30/1 5/2    compare plans ("<per second>/<seconds>";
#                                                      "minimal", "chromium": the references)
#   scripts/bench-sharpness.sh --plans own default --cost-plans own default --turn-plans own default
#                                                      our own encoder (one layer, "layers": 1) against
#                                                      the engine's two layers, Chromium and the minimal sender
#   scripts/bench-sharpness.sh --plans 0.5,1,1.5x2     repeats at these seconds, the luma changed
#                                                      on every second one
#   scripts/bench-sharpness.sh --plans 10/3 0/0k1      repeats alone against a keep-alive once a
#                                                      second without repeats (the default: 10/3k1)
#   scripts/bench-sharpness.sh --burst 10              each round 10 changes 0.1 s apart (scrolling), then still
#   scripts/bench-sharpness.sh --burst 3 --burst-gap 2 each round 3 changes 2 s apart, then still
#   scripts/bench-sharpness.sh --still                 the cost rows also on a screen that stays still
#   scripts/bench-sharpness.sh --png /tmp/sharp        keep the received frames of every round
#   scripts/bench-sharpness.sh --before /tmp/old/build  each helper plan also with an older build (first)
#   scripts/bench-sharpness.sh --counters --server-log F  when the viewer received/decoded each frame; the
#                                                      server's debug log (layer and key frame decisions)
#   scripts/bench-sharpness.sh --skip-sharpness --skip-cost --turns 3 5 10 3   single page turns after still
#                                                      spells from a share's start: when the viewer saw each
#   scripts/bench-sharpness.sh --trace F               our helper's per-layer encoder figures (Z445_TRACE=1) to F, and a
#                                                      summary per run: frames coded, key frames, mean QP, bytes
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
BUILD_TARGETS="${BUILD_TARGETS:-quorvix-capture}" bash scripts/build.sh
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" exec bash scripts/in-netns.sh .venv/bin/python scripts/bench/sharpness.py "$@"

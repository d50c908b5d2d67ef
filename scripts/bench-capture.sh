#!/usr/bin/env bash
# Benchmarks of the capture helper: hot-path costs, and the synthetic source's frame rate.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
build="${BUILD_DIR:-build}"
"$build/bin/quorvix_capture_bench" --benchmark_min_time=0.2
QUORVIX_BUILD="$root/$build" .venv/bin/python capture-helper/bench/synthetic_fps.py "${1:-6}"

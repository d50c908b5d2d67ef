#!/usr/bin/env bash
# Key event -> "down" line benchmark of the shortcut helper (not part of the test run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
bash scripts/build.sh
exec "${BUILD_DIR:-build}/shortcuts/shortcuts_bench" --benchmark_min_time=1 "$@"

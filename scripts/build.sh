#!/usr/bin/env bash
# Configures (once) and builds everything into build/; programs land in build/bin/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${BUILD_DIR:-build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Ninja's progress lines are noise; everything else (warnings, errors) is shown.
status=0
cmake --build "$build" -- -j"$(nproc)" > >(grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true) || status=$?
wait
exit $status

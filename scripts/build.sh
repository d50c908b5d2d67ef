#!/usr/bin/env bash
# Configures (once) and builds everything into build/; programs land in build/bin/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${BUILD_DIR:-build}"
launcher=()
if command -v ccache >/dev/null; then
  # Shared across clones of the repo: paths are taken relative to the clone.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# QUORVIX_SANITIZE=asan|tsan makes a sanitizer build (see cmake/sanitize.cmake); BUILD_TARGETS
# limits the build to the given targets; BUILD_JOBS caps the compiler jobs (default: every core),
# for several work trees building on one machine.
options=()
[ -z "${QUORVIX_SANITIZE:-}" ] || options=(-DQUORVIX_SANITIZE="$QUORVIX_SANITIZE")
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${options[@]}" >/dev/null
fi
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
# Ninja's progress lines are noise; everything else (warnings, errors) is shown.
status=0
cmake --build "$build" "${targets[@]}" -- -j"${BUILD_JOBS:-$(nproc)}" > >(grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true) || status=$?
wait
# --- The host-app kit (host/, console/): TypeScript, compiled by each package's own tsc into its
# dist/ (packages installed by scripts/setup.d/40-node-kit.sh).
# The console's page has a project of its own (browser scripts, not Node modules): page/.
for pkg in host console; do
  if [ -x "$pkg/node_modules/.bin/tsc" ]; then
    (cd "$pkg" && node_modules/.bin/tsc -p . && { [ ! -f page/tsconfig.json ] || node_modules/.bin/tsc -p page; }) || status=1
  fi
done
exit $status

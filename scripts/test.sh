#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds, and runs every test: unit tests (CTest) and
# black-box and end-to-end tests (pytest) against the built programs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
build="${BUILD_DIR:-build}"
status=0
# The portable code must build for arm64 macOS too.
bash scripts/macos-check.sh || status=1
ctest --test-dir "$build" --output-on-failure -j2 || status=1
rc=0
QUORVIX_BUILD="$root/$build" .venv/bin/python -m pytest -q -p no:cacheprovider || rc=$?
# 5: no test collected (a part without black-box tests yet) is not a failure.
if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then status=1; fi
# --- The host-app kit: the client's tests and the console's browser test (Node's test runner),
# in a network namespace of their own like the pytest run.
for pkg in host console; do
  QUORVIX_BUILD="$root/$build" bash scripts/in-netns.sh node --test "$pkg"/dist/test/*.test.js || status=1
done

# --- Sanitizer builds (ASan+UBSan, TSan) and the tests that matter most on them;
# QUORVIX_SANITIZE_RUN=0 skips them.
if [ "${QUORVIX_SANITIZE_RUN:-1}" != 0 ]; then
  bash scripts/sanitize.sh || status=1
fi
exit $status

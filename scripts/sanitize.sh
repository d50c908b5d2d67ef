#!/usr/bin/env bash
# Sanitizer runs: an AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/) and a
# ThreadSanitizer build (build-tsan/) of the unit tests and the programs (no benchmarks, no
# fuzzers); on each, the unit tests and the black-box tests of start and stop, failures, end of
# input and the probe. Any sanitizer report fails the run. The engine's library is not
# instrumented: scripts/sanitizers/*.supp name only it. Called by scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# What is built: the targets of the sanitizer presets in CMakePresets.json (one list for both).
targets="$(python3 -c 'import json; print(" ".join(next(p["targets"] for p in json.load(open("CMakePresets.json"))["buildPresets"] if p["name"] == "asan")))')"
# Black-box tests that matter most under a sanitizer.
pytests=(
  capture-helper/tests/test_hardening.py
  capture-helper/tests/test_session.py
  capture-helper/tests/test_channel.py
  "capture-helper/tests/test_sim_capture.py::test_stream_that_fails_to_start"
  "capture-helper/tests/test_sim_capture.py::test_stream_that_stops_by_itself"
  "capture-helper/tests/test_sim_capture.py::test_stop_during_start_and_overlapping_starts"
  "capture-helper/tests/test_sim_capture.py::test_end_of_input_during_capture"
  "capture-helper/tests/test_x11_capture.py::test_probe_hears_its_own_tone_unless_excluded"
  shortcuts/tests/test_shortcuts_protocol.py
  tests/e2e/test_failures_e2e.py
)
status=0
for kind in asan tsan; do
  dir="build-$kind"
  echo "sanitize: $kind build ($dir)"
  BUILD_DIR="$dir" QUORVIX_SANITIZE="$kind" BUILD_TARGETS="$targets" bash scripts/build.sh || { status=1; continue; }
  logs="$root/$dir/sanitizer-logs"
  rm -rf "$logs" && mkdir -p "$logs"
  export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:abort_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/asan.supp"
  export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$logs/tsan:suppressions=$root/scripts/sanitizers/tsan.supp:halt_on_error=1"
  ctest --test-dir "$dir" --output-on-failure -j2 -R '^(capture|publisher|shortcuts)\.' \
    -E 'fuzz|header_layout' || status=1
  QUORVIX_BUILD="$root/$dir" .venv/bin/python -m pytest -q -p no:cacheprovider "${pytests[@]}" || status=1
  if compgen -G "$logs/*" >/dev/null; then
    echo "sanitize: $kind reports:" >&2
    head -n 60 "$logs"/* >&2
    status=1
  fi
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
done
exit $status

#!/usr/bin/env bash
# Benchmark of end-to-end encryption (not part of the tests): a 1920x1080@30 share, clear and then
# encrypted, into a local LiveKit server, watched by a real subscriber (with the key when
# encrypted). Prints the publisher's CPU and the frames' age at the subscriber (push to decoded
# frame: encode, encryption, server, decryption, decode) for both, one row each.
#   scripts/bench-e2ee.sh [seconds per run, default 20]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
[ -n "${QUORVIX_BENCH_NO_BUILD:-}" ] || { bash scripts/setup.sh; BUILD_TARGETS="lk_e2ee_bench" bash scripts/build.sh; }
exec .venv/bin/python scripts/bench/e2ee.py "$@"

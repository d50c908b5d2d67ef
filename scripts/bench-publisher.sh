#!/usr/bin/env bash
# Benchmark of the room publisher's video push (not part of the tests): starts a local LiveKit
# server on loopback, then measures lk_publisher_push_nv12 at 1920x1080 and 2560x1440 next to a
# plain copy of the same frame, and the CPU of a 1080p30 session.
#   scripts/bench-publisher.sh [calls per size, default 300] [seconds of the 1080p30 session, default 20]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
exec .venv/bin/python scripts/bench/publisher.py "$@"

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
exec .venv/bin/python - "$@" <<'PY'
import os, subprocess, sys
sys.path.insert(0, "tests/e2e")
import livekit_rig

with livekit_rig.LiveKitServer() as server:
    env = dict(os.environ, LK_URL=server.url, LK_TOKEN=server.token("bench", "bench"))
    for k in ("Z445_TRACE", "QUORVIX_CAPTURE_TIMING"):
        env.pop(k, None)
    out = subprocess.run([os.path.join(os.environ.get("BUILD_DIR", "build"), "bin", "lk_publisher_bench"), *sys.argv[1:]],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=600)
    print(out.stdout, end="")
    sys.exit(out.returncode)
PY

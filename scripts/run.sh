#!/usr/bin/env bash
# The main job: set up, build, and show the capture helper working end to end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
exec .venv/bin/python scripts/demo.py "$@"

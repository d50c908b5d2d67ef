#!/usr/bin/env bash
# The main job: set up, build, and run the web console (the reference host app) until
# interrupted; it prints the address to open. Options go to the console (--help lists them).
#   scripts/run.sh --check   self-check: the console shares a window of a virtual desktop into a
#                            local room, a browser viewer must receive it; exits 0 only if the
#                            received pixels and the figures are right.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
if [ "${1:-}" = "--check" ]; then
  shift
  exec bash scripts/in-netns.sh node console/dist/src/check.js "$@"
fi
exec node console/dist/src/main.js "$@"

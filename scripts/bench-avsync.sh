#!/usr/bin/env bash
# Lip sync of an X11 share with "system-mix" audio at real viewers (LiveKit's Python SDK, and with
# --browser headless Chromium with LiveKit's web client, audio taken where the page plays it): a
# window flashes white while a 1 kHz beep starts in the audio server, every 1.5 s; prints
# audio-minus-video at each viewer, and each after the event, with the server's room.sync_streams
# on and off:
#   scripts/bench-avsync.sh [--events 15] [--modes on off] [--browser] [--reference] [--before DIR]
#                           [--holds MS ...] [--timing] [--debug]
# --browser: the Chromium viewer plays into an audio server of its own, recorded at its sink
# ("heard"), besides the page's WebAudio tap; --reference: a round with Chromium publishing the
# screen and the sink's monitor (heavy on a 2-core machine); --before DIR: another build in turn;
# --holds: this build with each picture hold in turn (how long a share with sound holds a picture).
# Figures only, no thresholds: the machine may be shared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
BUILD_TARGETS="${BUILD_TARGETS:-quorvix-capture}" bash scripts/build.sh
QUORVIX_BUILD="$root/${BUILD_DIR:-build}" exec bash scripts/in-netns.sh .venv/bin/python scripts/bench/avsync.py "$@"

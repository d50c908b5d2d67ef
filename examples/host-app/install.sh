#!/usr/bin/env bash
# Installs the example into a fresh folder from the two npm tarballs, offline, as a new team
# would from a registry:  examples/host-app/install.sh <folder> <host.tgz> <helpers.tgz>
# Then: cd <folder> && node app.mjs
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="$1" host="$(realpath "$2")" helpers="$(realpath "$3")"
mkdir -p "$dest"
cp "$here/package.json" "$here/app.mjs" "$dest/"
cd "$dest"
npm install --offline --no-audit --no-fund --loglevel=error "$host" "$helpers" >/dev/null

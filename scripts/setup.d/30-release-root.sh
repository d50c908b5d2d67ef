#!/usr/bin/env bash
# The bare Debian 12 system the release check runs the unpacked bundle in: the minimal base
# (essential packages only) plus the runtime packages the bundle states it needs
# (packaging/runtime-packages.txt), as a tar in the user's cache, made once per package list.
# Made here because the tests run without network. Idempotent, and silent when it is there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
list="$root/packaging/runtime-packages.txt"
cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/quorvix"
key="$(sed 's/#.*//' "$list" | tr -s ' \t\n' '\n' | grep -v '^$' | LC_ALL=C sort -u | sha256sum | cut -c1-12)"
tarball="$cache_dir/debian12-runtime-$key.tar"
# Marked as used: roots unused for a fortnight are removed below.
[ -f "$tarball" ] && { touch -c "$tarball"; exit 0; }

mkdir -p "$cache_dir"
exec 9>"$cache_dir/debian12-runtime.lock"
flock 9
[ -f "$tarball" ] && { touch -c "$tarball"; exit 0; }
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: the release check's Debian root needs root; skipped" >&2
  exit 0
fi
echo "setup: making a bare Debian 12 root for the release check (about a minute, once)"
packages="$(sed 's/#.*//' "$list" | tr -s ' \t\n' ',' | sed 's/^,//; s/,$//')"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
if ! mmdebstrap --quiet --variant=minbase --include="$packages" bookworm "$tmp/root.tar" \
     http://deb.debian.org/debian >"$tmp/log" 2>&1; then
  tail -n 30 "$tmp/log" >&2
  echo "setup: mmdebstrap failed" >&2
  exit 1
fi
mv "$tmp/root.tar" "$tarball"
# Roots of other package lists may still be in use: several work trees share this cache, each
# with its own list. Only roots nobody has used for a fortnight go.
find "$cache_dir" -maxdepth 1 -name 'debian12-runtime-*.tar' ! -name "$(basename "$tarball")" -mtime +14 -delete

#!/usr/bin/env bash
# Installs the npm packages of the host-app kit (host/, console/) from their lockfiles. Idempotent,
# and silent when the lockfiles have not changed since the last install (stamp in node_modules/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if ! command -v npm >/dev/null; then
  # Debian's nodejs comes without npm; the NodeSource build has it inside.
  echo "setup: installing Debian package npm"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends npm >/dev/null
fi

for pkg in host console; do
  dir="$root/$pkg"
  want="$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)"
  stamp="$dir/node_modules/.quorvix-lock-hash"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "setup: installing npm packages for $pkg/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    printf '%s' "$want" > "$stamp"
  fi
done

#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent, and silent when nothing is missing.
#   Debian packages: scripts/deps/apt/*.txt
#   Python packages (project-local .venv): scripts/deps/python/*.txt
#   Anything else: scripts/setup.d/*.sh (each idempotent and quiet on its own)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# --- Debian packages
mapfile -t pkgs < <(sed 's/#.*//' scripts/deps/apt/*.txt | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
mapfile -t have < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${pkgs[@]}" 2>/dev/null | awk '$2 ~ /^ii/ {print $1}' | sed 's/:.*//' | sort -u)
mapfile -t missing < <(comm -23 <(printf '%s\n' "${pkgs[@]}") <(printf '%s\n' "${have[@]}"))
if [ "${#missing[@]}" -gt 0 ] && [ -n "${missing[0]}" ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another apt run (a parallel set-up) instead of failing on its lock.
  lock=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${lock[@]}" update -qq >/dev/null
  "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Python virtual environment (pinned requirements; reinstalled only when they change)
py=/usr/bin/python3
[ -x "$py" ] || py="$(command -v python3)"
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "$py" -m venv .venv
fi
reqs="$(cat scripts/deps/python/*.txt | sed 's/#.*//' | grep -v '^\s*$' | sort -u)"
stamp=".venv/.requirements"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$reqs" ]; then
  echo "setup: installing Python packages into .venv"
  .venv/bin/python -m pip install -q --disable-pip-version-check $reqs
  printf '%s' "$reqs" > "$stamp"
fi

# --- Further set-up steps of the parts
for hook in scripts/setup.d/*.sh; do
  [ -e "$hook" ] || continue
  bash "$hook"
done

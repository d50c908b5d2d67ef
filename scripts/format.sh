#!/usr/bin/env bash
# Applies .clang-format to every tracked C and C++ file, or with --check only lists the files
# that do not follow it (exit status 1 when there are any). Files given as arguments limit it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
fmt="$(command -v clang-format || command -v clang-format-14 || true)"
[ -n "$fmt" ] || { echo "format: clang-format is missing: run scripts/setup.sh" >&2; exit 2; }
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp' '*.cc')
fi
[ "${#files[@]}" -gt 0 ] || exit 0
if [ "$check" = 1 ]; then
  status=0
  for f in "${files[@]}"; do
    if ! "$fmt" --style="file:$root/.clang-format" "$f" | cmp -s - "$f"; then
      echo "$f"
      status=1
    fi
  done
  exit $status
fi
"$fmt" --style="file:$root/.clang-format" -i "${files[@]}"

#!/usr/bin/env bash
# Compiles the portable code (build/portable-sources.txt, written by CMake) for arm64 macOS with
# Zig's clang toolchain (PyPI's ziglang, in .venv): a Linux-only header or call in it fails the
# run. The third-party headers it may use come from Debian's packages through a folder of links
# (JSON, ICU, libyuv, libjpeg, asio, protobuf, OpenH264: all of them exist on macOS); the compiler sees
# macOS's C and C++ headers, never Linux's. Files given as arguments are compiled as well.
# Compile only: linking would need those libraries built for macOS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/${BUILD_DIR:-build}"
list="$build/portable-sources.txt"
if [ ! -f "$list" ]; then
  echo "macos-check: $list is missing; configure the build first (scripts/build.sh)" >&2
  exit 1
fi
out="$build/macos-check"
rm -rf "$out/obj" "$out/failed"
mkdir -p "$out/include" "$out/obj" "$out/failed"
for h in nlohmann unicode libyuv libyuv.h jpeglib.h jmorecfg.h jerror.h asio asio.hpp google wels; do
  [ -e "/usr/include/$h" ] && ln -sfn "/usr/include/$h" "$out/include/$h"
done
ln -sfn "/usr/include/$(gcc -print-multiarch)/jconfig.h" "$out/include/jconfig.h"

flags=(-target aarch64-macos -DNDEBUG -isystem "$out/include")
while read -r kind path; do
  if [ "$kind" = include ]; then flags+=(-I "$path"); fi
done < "$list"
mapfile -t sources < <(awk '$1 == "source" { print $2 }' "$list")
sources+=("$@")

compile() {
  local src="$1" name lang
  name="$(echo "$src" | sed "s|^$root/||; s|/|_|g")"
  case "$src" in *.c) lang=(cc -std=c11) ;; *) lang=(c++ -std=c++20) ;; esac
  if ! "$root/.venv/bin/python" -m ziglang "${lang[@]}" "${flags[@]}" -c -o "$out/obj/$name.o" "$src" \
      > "$out/obj/$name.log" 2>&1; then
    mv "$out/obj/$name.log" "$out/failed/$name.log"
  fi
}
export -f compile
export root out
# Pass the flags through the environment as a NUL-free list.
FLAGS="$(printf '%q ' "${flags[@]}")"
export FLAGS
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'eval "flags=($FLAGS)"; compile "$1"' _ {}

failed=("$out"/failed/*.log)
if [ -e "${failed[0]}" ]; then
  echo "macos-check: ${#failed[@]} of ${#sources[@]} files do not build for arm64 macOS:" >&2
  for log in "${failed[@]}"; do
    echo "--- $(basename "$log" .log)" >&2
    grep -v '^zig: warning' "$log" | head -n 20 >&2
  done
  exit 1
fi
echo "macos-check: ${#sources[@]} portable files build for arm64 macOS"

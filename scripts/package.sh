#!/usr/bin/env bash
# Makes a release: builds the two programs in release mode (optimised, with the non-desktop
# libraries linked statically) and writes
#   dist/quorvix-helpers-<version>-linux-x86_64.tar.gz        programs, engine library, publisher
#                                                             library and header, README, licences
#   dist/quorvix-helpers-<version>-linux-x86_64-debug.tar.gz  their debug symbols (unpack over the
#                                                             bundle; gdb finds them through bin/.debug)
# <version> is the project's version in CMakeLists.txt; `--version` adds the commit.
# Environment: RELEASE_BUILD_DIR (default build-release), DIST_DIR (default dist).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
build="${RELEASE_BUILD_DIR:-build-release}"
dist="${DIST_DIR:-dist}"

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIX_STATIC_DEPS=ON \
  "${launcher[@]}" >/dev/null
# Only what ships: no tests, fuzzers or benchmarks.
targets=(quorvix-capture quorvix-shortcuts quorvix_publisher_archive)
cmake --build "$build" --target "${targets[@]}" -- -j2 \
  > >(grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true)
wait

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
name="quorvix-helpers-$version-linux-x86_64"
stage="$build/stage"
rm -rf "$stage"
mkdir -p "$stage/bundle" "$stage/debug/$name/bin/.debug"
top="$stage/bundle/$name"
cmake --install "$build" --prefix "$top" >/dev/null

# Debug symbols apart; the shipped programs keep a link to them.
for exe in "$top"/bin/*; do
  dbg="$stage/debug/$name/bin/.debug/$(basename "$exe").debug"
  objcopy --only-keep-debug "$exe" "$dbg"
  objcopy --strip-debug --strip-unneeded --add-gnu-debuglink="$dbg" "$exe"
done
strip --strip-debug "$top"/lib/*.a

# The integrators' README, with the release's identification.
stamp="$("$top/bin/quorvix-shortcuts" --version)"
sed -e "s|@VERSION@|$version|g" -e "s|@STAMP@|${stamp#quorvix-shortcuts }|g" \
  packaging/README.md > "$top/README.md"
cp packaging/runtime-packages.txt "$top/"

# Licence texts of everything in the bundle.
lic="$top/LICENSES"
mkdir -p "$lic/debian"
cp LICENSE "$lic/quorvix.txt"
rtc="$(sed -n 's/^LIVEKIT_RTC_DIR:PATH=//p' "$build/CMakeCache.txt")"
{
  echo "liblivekit_ffi.so (LiveKit's engine, from the livekit $(basename "$rtc"/../../livekit-[0-9]*.dist-info .dist-info | sed 's/^livekit-//') wheel on PyPI),"
  echo "and the message classes inside libquorvix_livekit_publisher.a, generated from its message"
  echo "definitions: Copyright 2025 LiveKit, Inc., licensed under the Apache License, Version 2.0."
  echo "The libraries the engine carries inside it (libwebrtc, OpenH264, libyuv, libjpeg-turbo, opus,"
  echo "BoringSSL and others) are listed with their licence texts in livekit-engine-components.md."
  echo
  cat /usr/share/common-licenses/Apache-2.0
} > "$lic/livekit.txt"
cp "$rtc/resources/LICENSE.md" "$lic/livekit-engine-components.md"

# Libraries linked statically into the programs: the archives on their final link lines, plus the
# C++ runtime the release links statically; each archive's Debian package gives the text.
archives=()
for t in quorvix-capture quorvix-shortcuts; do
  link="$(ninja -C "$build" -t commands "$t" | tail -n 1)"
  mapfile -t -O "${#archives[@]}" archives < <(grep -oE '/usr/[^ ]+\.a' <<<"$link")
  if grep -q -- '-static-libstdc++' <<<"$link"; then
    archives+=("$(g++ -print-file-name=libstdc++.a)" "$(g++ -print-libgcc-file-name)")
  fi
done
# Header-only libraries compiled into the programs.
headers=(/usr/include/nlohmann/json.hpp /usr/include/asio.hpp)
packages=()
for f in "${archives[@]}" "${headers[@]}"; do
  packages+=("$(dpkg -S "$(readlink -f "$f")" | head -n 1 | cut -d: -f1)")
done
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  text="/usr/share/doc/$p/copyright"
  [ -f "$text" ] || { echo "package: no licence text for $p ($text)" >&2; exit 1; }
  cp "$text" "$lic/debian/$p.txt"
  # Texts the Debian files refer to instead of quoting them.
  for ref in $(grep -oE '/usr/share/common-licenses/[A-Za-z0-9.+_-]*[A-Za-z0-9]' "$text" | sort -u); do
    [ -f "$ref" ] && cp "$ref" "$lic/debian/common-licenses-$(basename "$ref").txt"
  done
done

mkdir -p "$dist"
out="$dist/$name.tar.gz"
tar -C "$stage/bundle" --owner=0 --group=0 --sort=name -czf "$out.tmp" "$name"
mv "$out.tmp" "$out"
tar -C "$stage/debug" --owner=0 --group=0 --sort=name -czf "$dist/$name-debug.tar.gz.tmp" "$name"
mv "$dist/$name-debug.tar.gz.tmp" "$dist/$name-debug.tar.gz"
echo "$out"

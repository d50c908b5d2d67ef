#!/usr/bin/env bash
# Writes the npm packages of a release (with `npm pack`; nothing is published):
#   build/npm/quorvix-host-<version>.tgz               @quorvix/host: the typed client and host/schema/
#   build/npm/quorvix-helpers-linux-x64-<version>.tgz  @quorvix/helpers-linux-x64: both programs and
#                                                      the engine library as the release bundle lays
#                                                      them out (bin/, ../lib), with its licence texts
# <version> is the project's version in CMakeLists.txt: the programs, the bundle and both packages
# carry the same number. The programs come from the release bundle: BUNDLE=<its .tar.gz> takes one
# that scripts/package.sh made; without it this runs scripts/package.sh first.
# Environment: BUNDLE, NPM_OUT (default build/npm). Prints the two tarballs' paths.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >&2   # the client's compiler (host/node_modules), among the rest
out="${NPM_OUT:-build/npm}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

version="$(sed -n 's/^project(quorvix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
host_version="$(node -p 'require("./host/package.json").version')"
if [ "$host_version" != "$version" ]; then
  echo "package-npm: host/package.json has version $host_version, CMakeLists.txt $version: make them one" >&2
  exit 1
fi

bundle="${BUNDLE:-}"
if [ -z "$bundle" ]; then
  bundle="$(DIST_DIR="$root/build/npm/dist" bash scripts/package.sh | tail -n 1)"
fi
name="quorvix-helpers-$version-linux-x86_64"
case "$(basename "$bundle")" in
  "$name.tar.gz") ;;
  *) echo "package-npm: $bundle is not the bundle of version $version ($name.tar.gz)" >&2; exit 1 ;;
esac

stage="$out/stage"
rm -rf "$stage"
mkdir -p "$stage/host" "$stage/helpers" "$stage/bundle"

# --- @quorvix/helpers-linux-x64: what runs, and the texts of everything in it
tar -C "$stage/bundle" -xzf "$bundle"
from="$stage/bundle/$name"
pkg="$stage/helpers"
mkdir -p "$pkg/bin" "$pkg/lib"
cp -p "$from/bin/quorvix-capture" "$from/bin/quorvix-shortcuts" "$pkg/bin/"
cp -p "$from/lib/liblivekit_ffi.so" "$pkg/lib/"
cp -rp "$from/LICENSES" "$pkg/"
cp "$from/runtime-packages.txt" "$pkg/"
cp packaging/npm/helpers/index.js packaging/npm/helpers/index.d.ts packaging/npm/helpers/README.md "$pkg/"
VERSION="$version" node -e '
  const fs = require("fs");
  const p = JSON.parse(fs.readFileSync("packaging/npm/helpers/package.json", "utf8"));
  p.version = process.env.VERSION;
  fs.writeFileSync(process.argv[1], JSON.stringify(p, null, 2) + "\n");
' "$pkg/package.json"

# --- @quorvix/host: the compiled client (no tests), the schema, the README and the licence
(cd host && ./node_modules/.bin/tsc -p .)
hp="$stage/host"
mkdir -p "$hp/dist/src"
cp host/dist/src/*.js host/dist/src/*.d.ts "$hp/dist/src/"
cp -r host/schema "$hp/"
cp host/README.md "$hp/"
cp LICENSE "$hp/LICENSE"
VERSION="$version" node -e '
  const fs = require("fs");
  const src = JSON.parse(fs.readFileSync("host/package.json", "utf8"));
  const v = process.env.VERSION;
  const p = {
    name: src.name, version: v, description: src.description,
    license: "SEE LICENSE IN LICENSE",
    type: src.type, main: src.main, types: src.types,
    exports: { ...src.exports, "./schema/*": "./schema/*", "./package.json": "./package.json" },
    files: ["dist/src", "schema", "README.md", "LICENSE"],
    engines: src.engines,
    // npm installs the one whose os and cpu fit, and skips the others.
    optionalDependencies: { "@quorvix/helpers-linux-x64": v },
  };
  fs.writeFileSync(process.argv[1], JSON.stringify(p, null, 2) + "\n");
' "$hp/package.json"

for p in "$pkg" "$hp"; do
  (cd "$p" && npm pack --silent --pack-destination "$out" >/dev/null)
done
rm -rf "$stage"
echo "$out/quorvix-host-$version.tgz"
echo "$out/quorvix-helpers-linux-x64-$version.tgz"

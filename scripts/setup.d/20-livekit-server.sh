#!/usr/bin/env bash
# Builds the LiveKit server that the end-to-end tests and the main job run against, from the Go
# module proxy, into the project-local .tools/bin/. Idempotent, and silent when it is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
version="v1.13.5"
min_go="1.26"          # the release's go.mod
toolchain="go1.27.3"   # fetched through the module proxy when the local Go is older
bin_dir="$root/.tools/bin"
server="$bin_dir/livekit-server"
stamp="$bin_dir/.livekit-server-version"

if [ -x "$server" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

# One build per machine: clones (CI's, other work trees) take the server from the user's cache.
cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/quorvix"
cached="$cache_dir/livekit-server-$version"
mkdir -p "$cache_dir" "$bin_dir"
exec 9>"$cache_dir/livekit-server.lock"
flock 9
if [ -x "$server" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
if [ -x "$cached" ]; then
  cp "$cached" "$server.tmp" && mv "$server.tmp" "$server"
  printf '%s' "$version" > "$stamp"
  exit 0
fi

version_ge() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -1)" = "$2" ]; }

go_bin="$(command -v go || true)"
if [ -z "$go_bin" ] && [ -x /usr/local/go/bin/go ]; then go_bin=/usr/local/go/bin/go; fi
if [ -z "$go_bin" ]; then
  # No Go at all: Debian's is old but enough to fetch a current toolchain from the module proxy.
  echo "setup: installing Debian's Go to bootstrap a toolchain"
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends golang-go >/dev/null
  go_bin="$(command -v go)"
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
have="$("$go_bin" version | awk '{print $3}')"; have="${have#go}"
go_env=(GOFLAGS=-buildvcs=false CGO_ENABLED=0 GOTOOLCHAIN=local)
if ! version_ge "$have" "$min_go"; then
  if version_ge "$have" "1.21"; then
    # This go command can switch toolchains itself, through the module proxy.
    go_env=(GOFLAGS=-buildvcs=false CGO_ENABLED=0 GOTOOLCHAIN="$toolchain")
  else
    # Too old to switch: take the toolchain module from the proxy and run its go command.
    echo "setup: fetching Go toolchain $toolchain from the Go module proxy"
    case "$(uname -m)" in aarch64|arm64) arch=arm64 ;; *) arch=amd64 ;; esac
    dir="$(cd "$tmp" && "$go_bin" mod download -json "golang.org/toolchain@v0.0.1-$toolchain.linux-$arch" \
           | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
    rm -rf "$root/.tools/go" && cp -r "$dir" "$root/.tools/go" && chmod -R u+w,a+rX "$root/.tools/go"
    chmod +x "$root/.tools/go/bin/"* "$root/.tools/go/pkg/tool/"*/*
    go_bin="$root/.tools/go/bin/go"
  fi
fi

echo "setup: building livekit-server $version from the Go module proxy (a few minutes, once)"
mkdir -p "$bin_dir"
if ! env "${go_env[@]}" GOBIN="$tmp" "$go_bin" install "github.com/livekit/livekit-server/cmd/server@$version" \
     >"$tmp/log" 2>&1; then
  tail -n 40 "$tmp/log" >&2
  echo "setup: building livekit-server failed" >&2
  exit 1
fi
cp "$tmp/server" "$cached.tmp" && mv "$cached.tmp" "$cached"
mv "$tmp/server" "$server"
printf '%s' "$version" > "$stamp"

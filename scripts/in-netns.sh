#!/usr/bin/env bash
# Runs a command in a network namespace of its own (loopback plus one veth address), as the
# Python rig does for the pytest run: WebRTC clients (Chromium, the helpers) gather candidates on
# every non-loopback interface, so inside it no media packet can leave the machine. Runs the
# command as it is where that cannot be done (not root, no unshare) or when QUORVIX_NETNS=0.
set -euo pipefail
if [ "${QUORVIX_NETNS:-}" = 0 ] || [ "${QUORVIX_NETNS_ACTIVE:-}" = 1 ] || [ "$(id -u)" -ne 0 ] \
   || ! command -v unshare >/dev/null || ! unshare --net true 2>/dev/null; then
  exec "$@"
fi
exec unshare --net -- bash -c '
  ip link set lo up &&
  ip link add qvx0 type veth peer name qvx1 &&
  ip addr add 198.51.100.1/32 dev qvx0 &&
  ip link set qvx0 up && ip link set qvx1 up || { echo "in-netns: cannot set up the namespace" >&2; exit 1; }
  QUORVIX_NETNS_ACTIVE=1 exec "$@"' in-netns "$@"

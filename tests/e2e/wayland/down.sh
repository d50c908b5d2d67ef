#!/bin/bash
# Stops the desktop that up.sh started under BASE: the recorded processes in reverse start order
# (TERM, then KILL after 3 s), then every other process of the desktop's own session (D-Bus
# activated services, Xwayland, swaybg), each by its pid. Unmounts the document portal's FUSE
# mount. Keeps the logs.
set -u
BASE=$1
[ -f "$BASE/stack.sid" ] || exit 0
SID=$(cat "$BASE/stack.sid")
alive() { # a zombie counts as gone: orphans are reaped only every few seconds here
  local st
  st=$(cut -d')' -f2- "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}
stop_pid() {
  local pid=$1
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 150); do
    alive "$pid" || return 0
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null
}
session_pids() { # processes whose session id (field 6 of /proc/PID/stat) is the desktop's
  local s line rest
  for s in /proc/[0-9]*/stat; do
    { read -r line < "$s"; } 2>/dev/null || continue
    rest=${line##*) }
    set -- $rest
    [ "${4:-}" = "$SID" ] && [ "${1:-}" != Z ] && basename "$(dirname "$s")"
  done
}
if [ -f "$BASE/stack.pids" ]; then
  for pid in $(tac "$BASE/stack.pids" | cut -d= -f2); do stop_pid "$pid"; done
fi
for pid in $(session_pids); do [ "$pid" != "$$" ] && stop_pid "$pid"; done
if grep -q " $BASE/run/doc " /proc/mounts; then
  fusermount3 -u "$BASE/run/doc" 2>/dev/null || umount -l "$BASE/run/doc"
fi
rm -f "$BASE/stack.sid"

#!/bin/bash
# Brings up a private headless Wayland desktop for tests, everything under BASE:
#   its own D-Bus session bus, PipeWire + WirePlumber + pipewire-pulse, sway (headless, CPU
#   renderer, one 1920x1080 output, Xwayland started lazily), xdg-desktop-portal-wlr (with the
#   shared-memory shim) and xdg-desktop-portal. Nothing touches the caller's session.
#
#   up.sh BASE BIN     BIN holds xdpw_shm_shim.so (built with the project); writes BASE/env.sh
#   down.sh BASE       stops everything started here
#
# Every process runs in one new session (setsid) whose id is kept in BASE/stack.sid, so that
# down.sh also ends what was started indirectly (D-Bus activated services, Xwayland, swaybg).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BASE=$1
BIN=$2
if [ -z "${QV_STACK_INNER:-}" ]; then
  mkdir -p "$BASE"
  QV_STACK_INNER=1 setsid "$0" "$BASE" "$BIN" < /dev/null > "$BASE/up.log" 2>&1 &
  wait $! || { echo "wayland rig: start failed, see $BASE/up.log" >&2; tail -20 "$BASE/up.log" >&2; exit 1; }
  exit 0
fi

RUN=$BASE/run
LOG=$BASE/logs
rm -rf "$RUN"
mkdir -p "$RUN" "$LOG" "$BASE/cfg/sway" "$BASE/cfg/xdg-desktop-portal-wlr" "$BASE/state" "$BASE/data" "$BASE/cache"
chmod 700 "$RUN"
echo $$ > "$BASE/stack.sid"      # the session leader: sid == our pid
: > "$BASE/stack.pids"
started() { echo "$1=$2" >> "$BASE/stack.pids"; }
wait_for() { # wait_for SECONDS description command...
  local limit=$1 what=$2; shift 2
  local end=$(( $(date +%s%N) + limit * 1000000000 ))
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s%N)" -lt "$end" ] || { echo "timeout waiting for $what" >&2; exit 1; }
    sleep 0.02
  done
}
has_name() { # is a bus name owned (NameHasOwner does not start a service, a call to it would)
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    "string:$1" | grep -q "boolean true"
}

cat > "$BASE/cfg/sway/config" <<'CFG'
output HEADLESS-1 mode 1920x1080 position 0 0 bg #336699 solid_color
default_border none
default_floating_border none
focus_follows_mouse no
xwayland enable
CFG
# The output chooser is a file the tests write: no dialog, the test picks what is shared.
cat > "$BASE/cfg/xdg-desktop-portal-wlr/config" <<CFG
[screencast]
max_fps=30
chooser_type=simple
chooser_cmd=cat $RUN/chooser-output
CFG
echo HEADLESS-1 > "$RUN/chooser-output"

export XDG_RUNTIME_DIR=$RUN
export DBUS_SESSION_BUS_ADDRESS=unix:path=$RUN/bus
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export XDG_CONFIG_HOME=$BASE/cfg XDG_STATE_HOME=$BASE/state XDG_DATA_HOME=$BASE/data XDG_CACHE_HOME=$BASE/cache
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK PULSE_SERVER

dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile > "$LOG/dbus.log" 2>&1 &
started dbus-daemon $!
wait_for 5 "session bus" dbus-send --session --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId

# WirePlumber makes a null sink (auto_null) when there is no sound card.
pipewire > "$LOG/pipewire.log" 2>&1 &
started pipewire $!
wait_for 5 "pipewire socket" test -S "$RUN/pipewire-0"
wireplumber > "$LOG/wireplumber.log" 2>&1 &
started wireplumber $!
pipewire-pulse > "$LOG/pipewire-pulse.log" 2>&1 &
started pipewire-pulse $!
wait_for 10 "null sink" sh -c 'pw-cli ls Node | grep -q "media.class = \"Audio/Sink\""'
wait_for 10 "pulse server" pactl info

# sway refuses to run as root ("Unable to drop root"); in a user namespace where we are uid 1000
# (mapped to root outside) it starts.
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  unshare --user --map-user=1000 --map-group=1000 sway -c "$BASE/cfg/sway/config" > "$LOG/sway.log" 2>&1 &
started sway $!
wait_for 10 "sway ipc" sh -c "ls $RUN/sway-ipc.*.sock"
SWAYSOCK=$(ls "$RUN"/sway-ipc.*.sock | head -1)
export SWAYSOCK
wait_for 10 "sway outputs" swaymsg -t get_outputs
WAYLAND_DISPLAY=$(cd "$RUN" && ls wayland-* | grep -v lock | head -1)
export WAYLAND_DISPLAY
# Xwayland takes the first free display number; sway's children know it.
swaymsg -q exec "echo \$DISPLAY > $RUN/xdisplay"
wait_for 5 "xwayland display name" test -s "$RUN/xdisplay"
DISPLAY=$(cat "$RUN/xdisplay")
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY SWAYSOCK XDG_CURRENT_DESKTOP XDG_SESSION_TYPE

# The portal backend first, with the shim (without it every Start fails: no dmabuf here), so that
# the frontend finds it running instead of starting a stock one.
LD_PRELOAD=$BIN/xdpw_shm_shim.so /usr/libexec/xdg-desktop-portal-wlr -l INFO > "$LOG/xdpw.log" 2>&1 &
started xdg-desktop-portal-wlr $!
wait_for 10 "portal backend" has_name org.freedesktop.impl.portal.desktop.wlr
/usr/libexec/xdg-desktop-portal > "$LOG/xdp.log" 2>&1 &
started xdg-desktop-portal $!
wait_for 10 "portal frontend" has_name org.freedesktop.portal.Desktop

cat > "$BASE/env.sh" <<ENV
export XDG_RUNTIME_DIR=$RUN
export DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
export WAYLAND_DISPLAY=$WAYLAND_DISPLAY
export SWAYSOCK=$SWAYSOCK
export XWAYLAND_DISPLAY=$DISPLAY
export XDG_CURRENT_DESKTOP=sway
export XDG_SESSION_TYPE=wayland
export XDG_CONFIG_HOME=$BASE/cfg
export XDG_STATE_HOME=$BASE/state
export XDG_DATA_HOME=$BASE/data
export XDG_CACHE_HOME=$BASE/cache
ENV

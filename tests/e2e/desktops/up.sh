#!/bin/bash
# Brings up a private headless GNOME Shell or KWin (Wayland) desktop for tests, all under BASE:
#   its own D-Bus session bus (no service activation: everything is started here), the
#   accessibility bus (the dialog driver reads the share dialog through it), PipeWire +
#   WirePlumber + pipewire-pulse, the compositor on one virtual 1280x720 monitor, the portal's
#   permission store (without it restore tokens are handed out but never kept), the desktop's
#   portal backend and xdg-desktop-portal. Nothing touches the caller's session.
#
#   up.sh gnome|kde BASE     writes BASE/env.sh; down with ../wayland/down.sh BASE
#   QV_DESKTOP_SIZE=WxH       the monitor's size (default 1280x720)
#   QV_KWIN_OUTPUT_SHIM=SO    KDE: KWin runs with this LD_PRELOAD shim (kwin_output_shim.cpp), so
#                             that its virtual screen is recorded as a real one is
#
# Every process runs in one new session whose id is kept in BASE/stack.sid (as the sway rig does),
# so that down.sh also ends what was started indirectly (Xwayland, KCrash's helpers).
set -euo pipefail
KIND=$1
BASE=$2
if [ -z "${QV_STACK_INNER:-}" ]; then
  mkdir -p "$BASE"
  QV_STACK_INNER=1 setsid "$0" "$KIND" "$BASE" < /dev/null > "$BASE/up.log" 2>&1 &
  wait $! || { echo "$KIND rig: start failed, see $BASE/up.log" >&2; tail -20 "$BASE/up.log" >&2; exit 1; }
  exit 0
fi

RUN=$BASE/run
LOG=$BASE/logs
H=$BASE/home
rm -rf "$RUN"
mkdir -p "$RUN" "$LOG" "$H/.config" "$H/.local/share" "$H/.cache" "$H/.local/state"
chmod 700 "$RUN"
echo $$ > "$BASE/stack.sid"
: > "$BASE/stack.pids"
spawn() { # spawn NAME command...: started in our session, output to LOG/NAME.log
  local name=$1; shift
  "$@" < /dev/null > "$LOG/$name.log" 2>&1 &
  echo "$name=$!" >> "$BASE/stack.pids"
}
wait_for() { # wait_for SECONDS description command...
  local limit=$1 what=$2; shift 2
  local end=$(( $(date +%s%N) + limit * 1000000000 ))
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s%N)" -lt "$end" ] || { echo "timeout waiting for $what" >&2; exit 1; }
    sleep 0.05
  done
}
has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    "string:$1" | grep -q "boolean true"
}

SIZE=${QV_DESKTOP_SIZE:-1280x720}
case $KIND in
  gnome) DESKTOP=GNOME; WL=wayland-qv-gnome ;;
  kde) DESKTOP=KDE; WL=wayland-qv-kde ;;
  *) echo "unknown desktop $KIND" >&2; exit 2 ;;
esac

cat > "$BASE/env.sh" <<ENV
export HOME=$H
export XDG_RUNTIME_DIR=$RUN
export DBUS_SESSION_BUS_ADDRESS=unix:path=$RUN/bus
export WAYLAND_DISPLAY=$WL
export XDG_CURRENT_DESKTOP=$DESKTOP
export XDG_SESSION_TYPE=wayland
export XDG_CONFIG_HOME=$H/.config
export XDG_DATA_HOME=$H/.local/share
export XDG_CACHE_HOME=$H/.cache
export XDG_STATE_HOME=$H/.local/state
ENV
source "$BASE/env.sh"
unset DISPLAY SWAYSOCK PULSE_SERVER
export GSETTINGS_BACKEND=keyfile GTK_A11Y=atspi NO_AT_BRIDGE=0
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1

# A session bus that lets every client own names and reach every service, and no activation:
# a service started behind our back would not be stopped by down.sh.
bus_conf() { # bus_conf TYPE SOCKET
  cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>$1</type><listen>unix:path=$2</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>
CONF
}
bus_conf session "$RUN/bus" > "$BASE/bus.conf"
spawn dbus dbus-daemon --config-file="$BASE/bus.conf" --nofork --nopidfile
wait_for 10 "session bus" test -S "$RUN/bus"
spawn atspi /usr/libexec/at-spi-bus-launcher --launch-immediately
wait_for 10 "accessibility bus" has_name org.a11y.Bus

spawn pipewire pipewire
wait_for 10 "pipewire socket" test -S "$RUN/pipewire-0"
spawn wireplumber wireplumber
spawn pipewire-pulse pipewire-pulse
wait_for 10 "null sink" sh -c 'pw-cli ls Node | grep -q "media.class = \"Audio/Sink\""'
wait_for 10 "pulse server" pactl info

if [ "$KIND" = gnome ]; then
  # The shell's status indicators want a system bus: an empty private one does.
  bus_conf system "$RUN/sysbus" > "$BASE/sysbus.conf"
  spawn sysbus dbus-daemon --config-file="$BASE/sysbus.conf" --nofork --nopidfile
  wait_for 10 "system bus" test -S "$RUN/sysbus"
  echo "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$RUN/sysbus" >> "$BASE/env.sh"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$RUN/sysbus
  # Without logind, gnome-shell 43 fails in its login manager when /run/systemd/seats exists:
  # a private mount namespace hides /run/systemd from it alone.
  spawn gnome-shell unshare -m sh -c 'mount -t tmpfs none /run/systemd && exec "$@"' sh \
    gnome-shell --headless --wayland --no-x11 --virtual-monitor "$SIZE" --wayland-display "$WL"
  wait_for 60 "gnome-shell" has_name org.gnome.Mutter.ScreenCast
  BACKEND=org.freedesktop.impl.portal.desktop.gnome
  BACKEND_BIN=/usr/libexec/xdg-desktop-portal-gnome
else
  # KWin refuses its file capabilities to root; a copy without them runs. The two switches let
  # test tools use fake input and KWin's D-Bus without a desktop file granting it.
  cp /usr/bin/kwin_wayland "$BASE/kwin_wayland"
  KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 LD_PRELOAD=${QV_KWIN_OUTPUT_SHIM:-} \
    spawn kwin "$BASE/kwin_wayland" --virtual --no-lockscreen --xwayland --socket "$WL" \
    --width "${SIZE%x*}" --height "${SIZE#*x}"
  wait_for 60 "kwin" has_name org.kde.KWin
  BACKEND=org.freedesktop.impl.portal.desktop.kde
  BACKEND_BIN=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
  export QT_QPA_PLATFORM=wayland
fi
spawn permission-store /usr/libexec/xdg-permission-store --replace
wait_for 10 "permission store" has_name org.freedesktop.impl.portal.PermissionStore
spawn portal-backend "$BACKEND_BIN"
wait_for 30 "portal backend" has_name "$BACKEND"
echo "$BACKEND_BIN" > "$BASE/backend"
spawn portal /usr/libexec/xdg-desktop-portal
wait_for 30 "portal frontend" has_name org.freedesktop.portal.Desktop

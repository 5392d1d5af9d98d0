#!/usr/bin/env bash
# desktop.sh COMMAND [ARGS...]: runs COMMAND on a desktop of its own: an X
# server (Xvfb), a window manager (openbox), a system tray (trayer) and, where
# scripts/sound-server.sh exists, a sound server. Everything started here is
# ended here by its process id, whatever COMMAND does; the result is COMMAND's.
#
# COMMAND sees DISPLAY, QT_QPA_PLATFORM=xcb, OSTIV_DESKTOP=1 and, with the sound
# server, PULSE_SERVER. The display is the first free one from
# OSTIV_DISPLAY_FROM (default 90); OSTIV_DISPLAY=:N asks for that one only.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

pids=()
sound=0
logdir=$(mktemp -d /tmp/ostiv-desktop.XXXXXX)

cleanup() {
  if [ "$sound" = 1 ]; then bash "$repo/scripts/sound-server.sh" stop >>"$logdir/sound.log" 2>&1 || true; fi
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$logdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls `check` every 0.1 s for at most `tenths` tenths of a second.
wait_for() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

tray_owned() {
  /usr/bin/python3 - <<'EOF'
import sys
from Xlib import display
d = display.Display()
owner = d.get_selection_owner(d.intern_atom('_NET_SYSTEM_TRAY_S%d' % d.get_default_screen()))
sys.exit(0 if owner else 1)
EOF
}

ours_up() { kill -0 "$1" && xdpyinfo; }

start_x() {
  local n=$1
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$logdir/xvfb.log" 2>&1 &
  local pid=$!
  # Ours only while our server lives: another run may have taken the number.
  if DISPLAY=":$n" wait_for 100 ours_up "$pid"; then
    pids+=("$pid")
    export DISPLAY=":$n"
    return 0
  fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  return 1
}

if [ -n "${OSTIV_DISPLAY:-}" ]; then
  start_x "${OSTIV_DISPLAY#:}" || { echo "desktop.sh: no X server on $OSTIV_DISPLAY" >&2; cat "$logdir/xvfb.log" >&2; exit 1; }
else
  from=${OSTIV_DISPLAY_FROM:-90}
  started=0
  for ((n = from; n < from + 40; n++)); do
    # A display in use, or one another run is starting, has its lock file.
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    if start_x "$n"; then started=1; break; fi
  done
  [ "$started" = 1 ] || { echo "desktop.sh: no free display from :$from" >&2; exit 1; }
fi

openbox --sm-disable >"$logdir/openbox.log" 2>&1 &
pids+=($!)
wait_for 100 wmctrl -m || { echo "desktop.sh: the window manager did not start" >&2; cat "$logdir/openbox.log" >&2; exit 1; }

trayer --edge bottom --align right --widthtype pixel --width 160 --heighttype pixel --height 28 \
       --SetDockType true --SetPartialStrut true --transparent false --tint 0xd0d0d0 >"$logdir/trayer.log" 2>&1 &
pids+=($!)
wait_for 100 tray_owned || { echo "desktop.sh: the tray did not start" >&2; cat "$logdir/trayer.log" >&2; exit 1; }

if [ -f "$repo/scripts/sound-server.sh" ]; then
  # The script prints the variables a client needs (PULSE_SERVER=...).
  if env_lines=$(bash "$repo/scripts/sound-server.sh" start 2>"$logdir/sound.log"); then
    sound=1
    while IFS= read -r line; do
      case "$line" in
        export\ *=*) line=${line#export } ;;
      esac
      case "$line" in
        [A-Z_]*=*) export "${line?}" ;;
      esac
    done <<<"$env_lines"
  else
    echo "desktop.sh: the sound server did not start" >&2
    cat "$logdir/sound.log" >&2
    exit 1
  fi
fi

# Qt finds the tray through the X selection; a session bus would lead it to
# a tray protocol this desktop does not serve.
unset DBUS_SESSION_BUS_ADDRESS
export QT_QPA_PLATFORM=xcb OSTIV_DESKTOP=1
status=0
"$@" || status=$?
exit "$status"

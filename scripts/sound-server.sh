#!/usr/bin/env bash
# sound-server.sh start|stop|env: a PulseAudio server of our own with one null
# sink, for the sound tests. The sink's monitor records what the program plays.
#
# start  starts it (as root: a system instance that drops to the pulse user),
#        waits until it answers, and prints PULSE_SERVER=unix:...; the same line
#        is kept in $dir/env for `source`. A server already running is reused.
# stop   ends it by the process id in $dir/pid.
# env    prints the PULSE_SERVER line of a running server.
#
# Clients find it only through PULSE_SERVER: the socket takes anonymous clients
# and lies in a folder of this checkout's own (OSTIV_SOUND_DIR overrides it), so
# several checkouts on one machine do not meet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${OSTIV_SOUND_DIR:-${TMPDIR:-/tmp}/ostiv-sound-$(id -u)-$(printf '%s' "$root" | cksum | cut -d' ' -f1)}
sink=ostiv_null

running() {
  [ -s "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null
}

answers() {
  PULSE_SERVER="unix:$dir/native" timeout 5 pactl info >/dev/null 2>&1
}

start() {
  if running && answers; then
    cat "$dir/env"
    return 0
  fi
  stop >/dev/null 2>&1 || true
  mkdir -p "$dir"
  chmod 755 "$dir"
  rm -f "$dir/native" "$dir/pid" "$dir/env"
  local mode=()
  if [ "$(id -u)" -eq 0 ]; then
    # The system instance runs as the pulse user, which must own the socket's folder.
    chown pulse:pulse "$dir"
    mode=(--system --disallow-exit)
  else
    mode=(--exit-idle-time=-1)
  fi
  # -n: none of the default modules (no real devices, no suspend on idle).
  setsid pulseaudio "${mode[@]}" --daemonize=no --use-pid-file=no -n \
    --log-target=stderr --log-level=notice \
    --load="module-null-sink sink_name=$sink" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    </dev/null >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 50); do
    if answers; then
      echo "PULSE_SERVER=unix:$dir/native" >"$dir/env"
      cat "$dir/env"
      return 0
    fi
    running || break
    sleep 0.1
  done
  echo "sound-server: PulseAudio did not come up; its log:" >&2
  cat "$dir/log" >&2 || true
  stop >/dev/null 2>&1 || true
  return 1
}

stop() {
  if [ -s "$dir/pid" ]; then
    local pid
    pid=$(cat "$dir/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 30); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/pid" "$dir/env" "$dir/native"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) running && cat "$dir/env" ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac

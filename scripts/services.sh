#!/usr/bin/env bash
# services.sh [start|restart|stop]: starts the local services that tests talk
# to (idempotent), or restarts or stops them.
#
# PostgreSQL: a private cluster on 127.0.0.1:${OSTIV_PG_PORT:-54329} with the role
# and database "ostiv" (password "ostiv"), data under ${OSTIV_PG_DIR:-/tmp/ostiv-pg}.
# The database tests find it there; nothing outside that folder is touched. A test
# that restarts its server runs a cluster of its own (another port and folder).
set -euo pipefail

action=${1:-start}
port=${OSTIV_PG_PORT:-54329}
dir=${OSTIV_PG_DIR:-/tmp/ostiv-pg}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "services.sh: PostgreSQL server binaries not found; database tests will be skipped" >&2
  exit 0
fi

# The server refuses to run as root: run it as the postgres account then.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$action" in
  start) ;;
  # As a site's server restarts: its sessions are ended, and it is back shortly.
  restart)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m fast restart >/dev/null
    exit 0 ;;
  stop)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -w -t 60 -m immediate stop >/dev/null
    exit 0 ;;
  *) echo "usage: $0 [start|restart|stop]" >&2; exit 2 ;;
esac

if "$bindir/pg_isready" -q -h 127.0.0.1 -p "$port"; then
  exit 0
fi

mkdir -p "$dir"
if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
chmod 700 "$dir"

if [ ! -f "$dir/data/PG_VERSION" ]; then
  pwfile=$(mktemp)
  echo postgres >"$pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$pwfile"; fi
  as_owner "$bindir/initdb" -D "$dir/data" -U postgres --pwfile="$pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C >"$dir/initdb.log"
  rm -f "$pwfile"
fi

as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off" start >/dev/null

psql_local() { as_owner "$bindir/psql" -h "$dir" -p "$port" -U postgres -v ON_ERROR_STOP=1 -qtA "$@"; }
if [ "$(psql_local -d postgres -c "SELECT 1 FROM pg_roles WHERE rolname='ostiv'")" != 1 ]; then
  psql_local -d postgres -c "CREATE ROLE ostiv LOGIN PASSWORD 'ostiv'"
fi
if [ "$(psql_local -d postgres -c "SELECT 1 FROM pg_database WHERE datname='ostiv'")" != 1 ]; then
  psql_local -d postgres -c "CREATE DATABASE ostiv OWNER ostiv"
fi
echo "services.sh: PostgreSQL ready on 127.0.0.1:$port"

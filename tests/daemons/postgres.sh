#!/usr/bin/env bash
# A throwaway PostgreSQL for tests: one cluster in a temporary folder, on a
# free loopback port, its socket in that folder, fsync off.
#
#   postgres.sh start [--owner PID]   prints "url=postgresql://..." and "dir=DIR"
#   postgres.sh stop DIR              stops it and removes DIR
#
# initdb and postgres refuse to run as root; as root the cluster belongs to
# the unprivileged user "nobody".
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/common.sh"

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ]; then
  echo "postgres.sh: no PostgreSQL server installed (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi

as_cluster_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

start() {
  local owner=${1:-}
  local dir port
  dir=$(mktemp -d /tmp/zentu-pg.XXXXXX)
  chmod 0755 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody:nogroup "$dir"
  fi
  as_cluster_user "$bin/initdb" -D "$dir/data" -A trust -U zentu -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
  }
  # A port taken between the look and the start: try another.
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    if as_cluster_user "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 30 -s \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=400" \
      start >/dev/null; then
      watch_owner "$owner" "$dir"
      echo "url=postgresql://zentu@127.0.0.1:$port/postgres"
      echo "dir=$dir"
      return 0
    fi
  done
  cat "$dir/postgres.log" >&2
  exit 1
}

stop() {
  local dir=$1
  if [ -d "$dir/data" ]; then
    as_cluster_user "$bin/pg_ctl" -D "$dir/data" -m immediate -w -s stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

run_command postgres.sh /tmp/zentu-pg "$@"

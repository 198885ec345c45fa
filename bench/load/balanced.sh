#!/bin/sh
# The load benchmark through HAProxy in front of two back-end processes on
# one PostgreSQL and one RadosGW, the balancer being the one address the
# clients know. Usage:
#   bench/load/balanced.sh [build folder] [load.py options ...]
# Starts a throwaway PostgreSQL and RadosGW (tests/daemons), two
# `zentu-backend serve` processes on free loopback ports with one login
# secret, and haproxy with a config written here (health checks on /readyz,
# one request per server connection); runs bench/load/load.py against the
# balancer (8,000 pollers unless told otherwise), which prints the figures
# and each goal with "met" or "not met"; then stops everything it started
# and removes what it made. Every connection reaches the processes from the
# balancer's one address, so their per-address cap is raised to the
# pollers' count. LOAD_SERVE_OPTIONS adds options to both serve commands.
set -eu
. "$(dirname "$0")/backend.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-bench-balanced-XXXXXX")
pids=
pgdir=
rgwdir=
cleanup() {
    for p in $pids; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    [ -z "$rgwdir" ] || "$here/tests/daemons/radosgw.sh" stop "$rgwdir" >/dev/null 2>&1 || true
    [ -z "$pgdir" ] || "$here/tests/daemons/postgres.sh" stop "$pgdir" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
start_store "$work"
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
mkdir -m 0700 "$work/data1" "$work/data2"
python3 -c 'import secrets; print(secrets.token_hex(32))' >"$work/data1/login-secret"
chmod 0600 "$work/data1/login-secret"
ha_api=$(free_port)
ha_storage=$(free_port)
pidargs=
servers_api=
servers_storage=
for n in 1 2; do
    api=$(free_port)
    storage=$(free_port)
    "$backend" serve --data "$work/data$n" --api-port "$api" --storage-port "$storage" \
        --secret-file "$work/data1/login-secret" --objects-key-file "$work/data1/objects-key" --db "$db" \
        --objects s3://zentu-load --s3-endpoint "$endpoint" --s3-key-file "$keyfile" \
        --public-api "http://127.0.0.1:$ha_api" --public-storage "127.0.0.1:$ha_storage" \
        --max-connections-per-address 20000 ${LOAD_SERVE_OPTIONS:-} >"$work/serve$n.out" 2>&1 &
    pids="$pids $!"
    pidargs="$pidargs --pid $!"
    wait_endpoints "$work/data$n"
    servers_api="$servers_api
  server s$n 127.0.0.1:$api check inter 300ms fall 3 rise 2 maxconn 9000"
    servers_storage="$servers_storage
  server s$n 127.0.0.1:$storage check port $api inter 300ms fall 3 rise 2 maxconn 9000"
done
cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 9500
defaults
  mode http
  maxconn 9500
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  timeout check 5s
  retries 3
  option redispatch
  retry-on conn-failure empty-response junk-response
  option http-server-close
  http-reuse never
frontend api
  bind 127.0.0.1:$ha_api
  default_backend api
frontend storage
  bind 127.0.0.1:$ha_storage
  default_backend storage
backend api
  balance roundrobin
  option httpchk GET /readyz
  http-check expect status 200$servers_api
backend storage
  balance roundrobin
  option httpchk GET /readyz$servers_storage
CFG
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
pids="$pids $!"
wait_for "a ready back end behind haproxy" 10 curl -sf --max-time 1 -o /dev/null "http://127.0.0.1:$ha_api/readyz"
# shellcheck disable=SC2086
python3 "$here/bench/load/load.py" --api "http://127.0.0.1:$ha_api" --storage "127.0.0.1:$ha_storage" \
    --data "$work/data1" $pidargs --db "$db" --pollers 8000 "$@"

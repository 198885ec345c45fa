#!/usr/bin/env bash
# A throwaway one-host Ceph RadosGW for tests: 1 monitor, 1 OSD on memstore,
# 1 radosgw, authentication off, on free loopback ports, everything in a
# temporary folder.
#
#   radosgw.sh start [--owner PID]   prints "endpoint=http://127.0.0.1:PORT",
#                                    "keyfile=FILE" (access key, secret key)
#                                    and "dir=DIR"
#   radosgw.sh stop DIR              stops the daemons and removes DIR
#
# The client's parts are 2 MiB; RGW's minimum part size is 5 MiB unless
# "rgw multipart min part size" says otherwise, so this deployment sets it.
set -euo pipefail
. "$(dirname "$(readlink -f "$0")")/common.sh"


wait_for() {
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.25
  done
  echo "radosgw.sh: $what did not come up" >&2
  return 1
}

# Whether PID is still a daemon of this deployment: its command line names
# the deployment's ceph.conf. A daemon that died long ago leaves its pid file
# behind, and on a busy machine its number is soon another process's (ids
# wrap at 32768 here); that process must not get our signals.
ours() {
  local pid=$1 dir=$2
  [ -r "/proc/$pid/cmdline" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$dir/ceph.conf"
}

stop_pids() {
  local dir=$1 pid
  for name in rgw osd mon; do
    if [ -f "$dir/$name.pid" ]; then
      pid=$(cat "$dir/$name.pid")
      ours "$pid" "$dir" || continue
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 40); do
        ours "$pid" "$dir" || break
        sleep 0.1
      done
      if ours "$pid" "$dir"; then kill -9 "$pid" 2>/dev/null || true; fi
      # Gone for good before the folder is removed: a dying daemon that
      # still writes its log would leave a folder behind.
      for _ in $(seq 40); do
        ours "$pid" "$dir" || break
        sleep 0.05
      done
    fi
  done
}

start() {
  local owner=${1:-}
  local dir mon_port rgw_port fsid osd_uuid conf key secret
  dir=$(mktemp -d /tmp/zentu-rgw.XXXXXX)
  mkdir -p "$dir/mon" "$dir/osd" "$dir/rgw" "$dir/run" "$dir/log"
  mon_port=$(free_port)
  rgw_port=$(free_port)
  fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  osd_uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  conf="$dir/ceph.conf"
  cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
ms bind msgr1 = false
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
keyring = $dir/keyring
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon max pg per osd = 1000
mon allow pool size one = true
mon warn on pool no redundancy = false
osd objectstore = memstore
memstore device bytes = 2147483648
osd data = $dir/osd
osd journal size = 0
mon data = $dir/mon
# The monitor's store is a few MiB in a temporary folder: it starts however
# full the machine's disk is (by default it refuses with less than 5% free).
mon data avail crit = 0
[client]
ms mon client mode = crc secure
auth client required = none
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/rgw
rgw multipart min part size = 2097152
rgw thread pool size = 64
CONF
  touch "$dir/keyring"
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$dir/monmap" >"$dir/log/setup.log" 2>&1
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/setup.log" 2>&1
  ceph-mon -c "$conf" -i a -f >>"$dir/log/mon.out" 2>&1 &
  echo $! >"$dir/mon.pid"
  wait_for "the monitor" 120 ceph -c "$conf" --connect-timeout 5 mon stat || { stop "$dir"; exit 1; }

  ceph -c "$conf" osd new "$osd_uuid" 0 >>"$dir/log/setup.log" 2>&1
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/setup.log" 2>&1
  ceph-osd -c "$conf" -i 0 -f >>"$dir/log/osd.out" 2>&1 &
  echo $! >"$dir/osd.pid"
  wait_for "the OSD" 120 sh -c "ceph -c '$conf' osd dump | grep -q '^osd.0 up'" || { stop "$dir"; exit 1; }

  radosgw -c "$conf" -n client.rgw.a -f >>"$dir/log/rgw.out" 2>&1 &
  echo $! >"$dir/rgw.pid"
  wait_for "radosgw" 240 curl -sf "http://127.0.0.1:$rgw_port/" || { stop "$dir"; exit 1; }

  key=ZENTUTEST$(python3 -c 'import secrets; print(secrets.token_hex(6).upper())')
  secret=$(python3 -c 'import secrets; print(secrets.token_hex(20))')
  radosgw-admin -c "$conf" -n client.admin user create --uid=zentu --display-name=zentu \
    --access-key="$key" --secret-key="$secret" >>"$dir/log/setup.log" 2>&1
  printf '%s\n%s\n' "$key" "$secret" >"$dir/s3-keys"
  chmod 0600 "$dir/s3-keys"
  watch_owner "$owner" "$dir"
  echo "endpoint=http://127.0.0.1:$rgw_port"
  echo "keyfile=$dir/s3-keys"
  echo "dir=$dir"
}

stop() {
  local dir=$1
  stop_pids "$dir"
  rm -rf "$dir"
}

run_command radosgw.sh /tmp/zentu-rgw "$@"

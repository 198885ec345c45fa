#!/bin/sh
# The load benchmark against several back-end processes on one PostgreSQL
# and one RadosGW. Usage:
#   bench/load/run3.sh [build folder] [--serves N] [--limit SECONDS] [load.py options ...]
# Starts a throwaway PostgreSQL and RadosGW (tests/daemons), N (default 3)
# `zentu-backend serve` processes on them with one login secret, runs
# bench/load/load.py with the pollers and uploaders spread over them,
# pushes written to PostgreSQL, and the RSS and threads of all of them; then
# checks each complete upload in the bucket (one object, the size and
# SHA-256 read back through `zentu-backend get`), stops everything it
# started and removes what it made, also on Ctrl-C, on a failure or when
# the whole run passes --limit (default 1800 s). LOAD_SERVE_OPTIONS adds
# options to the serve commands, as for run.sh. Exit status 1 when
# load.py's goals say so or an upload is not in the bucket as sent.
set -eu
. "$(dirname "$0")/backend.sh"
serves=3
limit=1800
while [ $# -gt 0 ]; do
    case "$1" in
        --serves) serves=${2:?--serves N}; shift 2 ;;
        --limit) limit=${2:?--limit SECONDS}; shift 2 ;;
        *) break ;;
    esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-bench-load3-XXXXXX")
pids=
pgdir=
rgwdir=
loadpid=
watchpid=
# A process asked to end, then killed if it is still there after 15 s
# (a serve drains its waiting polls first).
stop_pid() {
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 1 150); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    trap - EXIT INT TERM
    [ -z "$watchpid" ] || stop_pid "$watchpid"
    # load.py's client processes end with it (their parent-death signal).
    [ -z "$loadpid" ] || stop_pid "$loadpid"
    for p in $pids; do
        stop_pid "$p"
    done
    [ -z "$rgwdir" ] || "$here/tests/daemons/radosgw.sh" stop "$rgwdir" >/dev/null 2>&1 || true
    [ -z "$pgdir" ] || "$here/tests/daemons/postgres.sh" stop "$pgdir" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "run3.sh: interrupted" >&2; exit 130' INT
trap 'echo "run3.sh: stopped (signal, or the run took longer than $limit s)" >&2; exit 143' TERM
# The whole run's bound: a watchdog that signals this script. Its sleep
# goes with it when the script ends first.
sh -c 'sleep "$1" & s=$!; trap "kill $s; exit 0" TERM; wait $s; kill -TERM "$2"' watchdog "$limit" $$ &
watchpid=$!
start_store "$work"
mkdir -m 0700 "$work/data1"
python3 -c 'import secrets; print(secrets.token_hex(32))' >"$work/data1/login-secret"
chmod 0600 "$work/data1/login-secret"
apis=
storages=
pidargs=
for n in $(seq 1 "$serves"); do
    [ -d "$work/data$n" ] || mkdir -m 0700 "$work/data$n"
    "$backend" serve --data "$work/data$n" --api-port 0 --storage-port 0 --secret-file "$work/data1/login-secret" \
        --objects-key-file "$work/data1/objects-key" --db "$db" --objects s3://zentu-load --s3-endpoint "$endpoint" --s3-key-file "$keyfile" \
        ${LOAD_SERVE_OPTIONS:-} >"$work/serve$n.out" 2>&1 &
    pids="$pids $!"
    pidargs="$pidargs --pid $!"
    wait_endpoints "$work/data$n"
    apis="$apis --api $(endpoint_of "$work/data$n" api)"
    storages="$storages --storage $(endpoint_of "$work/data$n" storage)"
done
# In the background so that a signal reaches the traps at once.
# shellcheck disable=SC2086
python3 -u "$here/bench/load/load.py" $apis $storages --data "$work/data1" $pidargs --db "$db" \
    --upload-manifest "$work/uploads.txt" "$@" &
loadpid=$!
status=0
wait "$loadpid" || status=$?
loadpid=
# Each complete upload is one object in the bucket (its key begins with the
# SHA-256 of its name), and reads back, opened, with its size and SHA-256.
: >>"$work/uploads.txt"
checked=0
failed=0
if ! curl -sf --max-time 60 --aws-sigv4 "aws:amz:us-east-1:s3" --user "$(sed -n 1p "$keyfile"):$(sed -n 2p "$keyfile")" \
    -H "x-amz-content-sha256: $(sha256sum "$work/empty" | cut -d' ' -f1)" -o "$work/list.xml" \
    "$endpoint/zentu-load?list-type=2&max-keys=1000"; then
    echo "the bucket cannot be listed"
    failed=1
fi
if grep -q '<IsTruncated>true</IsTruncated>' "$work/list.xml"; then
    echo "the bucket's listing is longer than one page: objects not counted"
    failed=1
fi
while read -r name size digest; do
    prefix=$(printf '%s' "$name" | sha256sum | cut -d' ' -f1)
    objects=$(grep -o "<Key>$prefix\.[^<]*</Key>" "$work/list.xml" | wc -l)
    if ! timeout 120 "$backend" get "$name" -o "$work/got" --data "$work/data1" --db "$db" --objects s3://zentu-load \
        --s3-endpoint "$endpoint" --s3-key-file "$keyfile" >/dev/null 2>"$work/get.err"; then
        echo "upload $name: get failed: $(cat "$work/get.err")"
        failed=$((failed + 1))
    elif [ "$objects" -ne 1 ] || [ "$(stat -c %s "$work/got")" -ne "$size" ] ||
        [ "$(sha256sum "$work/got" | cut -d' ' -f1)" != "$digest" ]; then
        echo "upload $name: $objects objects in the bucket, $(stat -c %s "$work/got") bytes read back of $size, SHA-256 $(sha256sum "$work/got" | cut -d' ' -f1) of $digest"
        failed=$((failed + 1))
    fi
    checked=$((checked + 1))
    rm -f "$work/got"
done <"$work/uploads.txt"
echo "uploads checked in the bucket: $checked, $failed not as sent (one object, size and SHA-256 read back)"
[ "$failed" -eq 0 ] || status=1
exit "$status"

#!/bin/sh
# The load benchmark against three back-end processes on one PostgreSQL and
# one RadosGW. Usage:
#   bench/load/run3.sh [build folder] [load.py options ...]
# Starts a throwaway PostgreSQL and RadosGW (tests/daemons), three
# `zentu-backend serve` processes on them with one login secret, runs
# bench/load/load.py with the pollers and uploaders spread over the three,
# pushes written to PostgreSQL, and the RSS and threads of all three; then
# stops everything it started and removes what it made. LOAD_SERVE_OPTIONS
# adds options to the three serve commands, as for run.sh.
set -eu
. "$(dirname "$0")/backend.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-bench-load3-XXXXXX")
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
value() { sed -n "s/^$1=//p" "$2"; }
"$here/tests/daemons/postgres.sh" start --owner $$ >"$work/pg.out"
pgdir=$(value dir "$work/pg.out")
db=$(value url "$work/pg.out")
"$here/tests/daemons/radosgw.sh" start --owner $$ >"$work/rgw.out"
rgwdir=$(value dir "$work/rgw.out")
endpoint=$(value endpoint "$work/rgw.out")
keyfile=$(value keyfile "$work/rgw.out")
# S3 requests through curl's own SigV4 (it signs the payload's hash but
# does not send it: the header is ours).
s3() {
    body=$1
    shift
    curl -sf --aws-sigv4 "aws:amz:us-east-1:s3" --user "$(sed -n 1p "$keyfile"):$(sed -n 2p "$keyfile")" \
        -H "x-amz-content-sha256: $(sha256sum "$body" | cut -d' ' -f1)" --data-binary "@$body" "$@"
}
: >"$work/empty"
s3 "$work/empty" -o /dev/null -X PUT "$endpoint/zentu-load"
# RadosGW makes its data pools at the first object and the first multipart
# upload (about two seconds each): one of each before the clock runs.
head -c 2097152 /dev/urandom >"$work/warm"
upload=$(s3 "$work/empty" -X POST "$endpoint/zentu-load/warm?uploads=" | sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
etag=$(s3 "$work/warm" -o /dev/null -D - -X PUT "$endpoint/zentu-load/warm?partNumber=1&uploadId=$upload" |
    sed -n 's/^[Ee][Tt]ag: *//p' | tr -d '\r')
printf '<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%s</ETag></Part></CompleteMultipartUpload>' \
    "$etag" >"$work/complete.xml"
s3 "$work/complete.xml" -o /dev/null -X POST "$endpoint/zentu-load/warm?uploadId=$upload"
mkdir -m 0700 "$work/data1" "$work/data2" "$work/data3"
python3 -c 'import secrets; print(secrets.token_hex(32))' >"$work/data1/login-secret"
chmod 0600 "$work/data1/login-secret"
apis=
storages=
pidargs=
for n in 1 2 3; do
    "$backend" serve --data "$work/data$n" --api-port 0 --storage-port 0 --secret-file "$work/data1/login-secret" \
        --objects-key-file "$work/data1/objects-key" --db "$db" --objects s3://zentu-load --s3-endpoint "$endpoint" --s3-key-file "$keyfile" \
        ${LOAD_SERVE_OPTIONS:-} >"$work/serve$n.out" 2>&1 &
    pids="$pids $!"
    pidargs="$pidargs --pid $!"
    for _ in $(seq 1 1000); do
        [ -f "$work/data$n/endpoints.json" ] && break
        sleep 0.01
    done
    apis="$apis --api $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api"])' "$work/data$n/endpoints.json")"
    storages="$storages --storage $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["storage"])' "$work/data$n/endpoints.json")"
done
# shellcheck disable=SC2086
python3 "$here/bench/load/load.py" $apis $storages --data "$work/data1" $pidargs --db "$db" "$@"

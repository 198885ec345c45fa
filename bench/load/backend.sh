# Sourced by the load benchmarks' scripts: takes an optional build folder
# from the arguments (default build/default), builds zentu-backend there and
# sets $here (the source tree), $build and $backend; raises the open-files
# limit. Defines the steps those scripts share (below).
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$here/build/default
case "${1:-}" in
    -*|"") ;;
    *) build=$1; shift ;;
esac
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" --target zentu-backend >/dev/null
backend=$(find "$build" -name zentu-backend -type f -perm -u+x | head -n 1)
ulimit -n "$(ulimit -Hn)"

# wait_for WHAT SECONDS COMMAND...: runs COMMAND every 10 ms until it
# succeeds; after SECONDS the script ends (status 1) saying WHAT it waited
# for, so that a benchmark never goes on against something that is not there.
wait_for() {
    what=$1
    tries=$(($2 * 100))
    shift 2
    for _ in $(seq 1 "$tries"); do
        "$@" && return 0
        sleep 0.01
    done
    echo "$(basename "$0"): $what did not come within $((tries / 100)) s" >&2
    exit 1
}

# wait_endpoints DIR: the serve process on DIR has written its endpoints.json.
wait_endpoints() {
    wait_for "the endpoints.json of the back end in $1" 10 test -s "$1/endpoints.json"
}

# endpoint_of DIR NAME: one entry ("api", "storage") of DIR/endpoints.json.
endpoint_of() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1/endpoints.json" "$2"
}

value() { sed -n "s/^$1=//p" "$2"; }

# S3 requests through curl's own SigV4 (it signs the payload's hash but
# does not send it: the header is ours); each within 60 s.
s3() {
    body=$1
    shift
    curl -sf --max-time 60 --aws-sigv4 "aws:amz:us-east-1:s3" --user "$(sed -n 1p "$keyfile"):$(sed -n 2p "$keyfile")" \
        -H "x-amz-content-sha256: $(sha256sum "$body" | cut -d' ' -f1)" --data-binary "@$body" "$@"
}

# start_store WORK: a throwaway PostgreSQL and RadosGW (tests/daemons) owned
# by this script, with the bucket zentu-load made and warmed; sets $pgdir,
# $db, $rgwdir, $endpoint and $keyfile (the caller's clean-up stops the
# daemons by $pgdir and $rgwdir).
start_store() {
    "$here/tests/daemons/postgres.sh" start --owner $$ >"$1/pg.out"
    pgdir=$(value dir "$1/pg.out")
    db=$(value url "$1/pg.out")
    "$here/tests/daemons/radosgw.sh" start --owner $$ >"$1/rgw.out"
    rgwdir=$(value dir "$1/rgw.out")
    endpoint=$(value endpoint "$1/rgw.out")
    keyfile=$(value keyfile "$1/rgw.out")
    : >"$1/empty"
    s3 "$1/empty" -o /dev/null -X PUT "$endpoint/zentu-load"
    # RadosGW makes its data pools at the first object and the first multipart
    # upload (about two seconds each): one of each before the clock runs.
    head -c 2097152 /dev/urandom >"$1/warm"
    upload=$(s3 "$1/empty" -X POST "$endpoint/zentu-load/warm?uploads=" |
        sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
    etag=$(s3 "$1/warm" -o /dev/null -D - -X PUT "$endpoint/zentu-load/warm?partNumber=1&uploadId=$upload" |
        sed -n 's/^[Ee][Tt]ag: *//p' | tr -d '\r')
    printf '<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%s</ETag></Part></CompleteMultipartUpload>' \
        "$etag" >"$1/complete.xml"
    s3 "$1/complete.xml" -o /dev/null -X POST "$endpoint/zentu-load/warm?uploadId=$upload"
}

#!/bin/sh
# Load benchmark of the back end. Usage:
#   bench/load/run.sh [build folder] [load.py options ...]
# Builds zentu-backend in the build folder (default build/default), starts one
# back end with its default options on free loopback ports in a fresh data
# folder, runs bench/load/load.py against it (default 10,000 pollers, 3 push
# waves, 8 uploaders, 3 runs), prints the figures and the goals, then stops
# the back end and removes everything it made. LOAD_SERVE_OPTIONS adds options
# to its serve command (e.g. "--log-level warning").
# Against back ends already running (several processes on one database):
#   bench/load/load.py --api URL [--api URL ...] --storage HOST:PORT [...]
#                      --data DIR --pid PID [options]
set -eu
. "$(dirname "$0")/backend.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-bench-load-XXXXXX")
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
"$backend" serve --data "$work/data" --api-port 0 --storage-port 0 ${LOAD_SERVE_OPTIONS:-} >"$work/serve.out" 2>&1 &
pid=$!
wait_endpoints "$work/data"
api=$(endpoint_of "$work/data" api)
storage=$(endpoint_of "$work/data" storage)
python3 "$here/bench/load/load.py" --api "$api" --storage "$storage" --data "$work/data" --pid "$pid" "$@"

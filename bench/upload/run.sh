#!/bin/sh
# Upload benchmark. Usage:
#   bench/upload/run.sh [build folder] [MiB of archive] [runs] [MiB of task]
# Builds bench_upload and the back end in the build folder (default
# build/default), uploads a fresh archive (default 200 MiB) alternately with
# the component and with curl (default 3 runs each), runs one whole task
# (default 1024 MiB of client files, 0 for none), prints the figures and
# removes everything it made. The run is bounded (BENCH_UPLOAD_LIMIT_S, default
# 1800 s): past it the benchmark, the back end and curl are ended; the whole
# task stops at the first request the back end refuses.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/default}
mib=${2:-200}
runs=${3:-3}
task=${4:-1024}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" --target bench_upload zentu-backend >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-bench-upload-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
limit=${BENCH_UPLOAD_LIMIT_S:-1800}
export BENCH_UPLOAD_LIMIT_S=$limit
# The benchmark ends itself at the limit; timeout is the backstop for a
# process that no longer runs its own clock.
timeout --kill-after=10 $((limit + 30)) "$build/lib/zentu/bench_upload" "$work" "$mib" "$runs" "$task"

#!/bin/sh
# Packaging benchmark. Usage: bench/zip/run.sh [build folder] [MiB of mixed input] [runs]
# Builds bench_zip in the build folder (default build/default), generates the
# input (default 200 MiB mixed, 10,000 small files) in a fresh temporary
# folder, prints the figures (whole job and packing alone against zip, with
# pauses off and on; see bench_zip.cpp) and removes it all. The run is bounded
# (BENCH_ZIP_LIMIT_S, default 1500 s): past it the benchmark and its children
# are ended.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/default}
mib=${2:-200}
runs=${3:-3}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" --target bench_zip >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-bench-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
limit=${BENCH_ZIP_LIMIT_S:-1500}
export BENCH_ZIP_LIMIT_S=$limit
# The benchmark ends itself at the limit (its children die with it);
# timeout is the backstop for a process that no longer runs its own clock.
timeout --kill-after=10 $((limit + 30)) "$build/lib/zentu/bench_zip" "$work" "$mib" "$runs"

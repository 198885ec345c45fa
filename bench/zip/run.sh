#!/bin/sh
# Packaging benchmark. Usage: bench/zip/run.sh [build folder] [MiB of mixed input] [runs]
# Builds bench_zip in the build folder (default build/default), generates the
# input in a fresh temporary folder, prints the figures and removes it all.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/default}
mib=${2:-100}
runs=${3:-3}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" --target bench_zip >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-bench-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
"$build/lib/zentu/bench_zip" "$work" "$mib" "$runs"

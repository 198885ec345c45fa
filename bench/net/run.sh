#!/bin/sh
# Network benchmark (as root; namespaces of its own). Usage:
#   bench/net/run.sh [build folder] [MiB per task] [runs]
# Builds the host and the back end in the build folder (default
# build/default), then, on a slow link (100 ms round trips +-20 ms through
# vde2's wirefilter; then the same with 1% loss), runs whole tasks of
# incompressible files (default 16 MiB) alternately with curl sending the
# same parts over the same link (default 3 runs each), and each case of
# tests/net once. Prints time to done, the parts' speed against curl (goal
# >= 0.9x, "met" or "not met") and the retries. Bounded by
# BENCH_NET_LIMIT_S (default 1500 s): past it the benchmark and everything
# it started are ended; its namespaces go with it.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/default}
mib=${2:-16}
runs=${3:-3}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" --target zentu zentu-backend >/dev/null
limit=${BENCH_NET_LIMIT_S:-1500}
# SIGTERM at the limit lets the benchmark remove its namespaces; SIGKILL 20 s
# later is the backstop (the next run sweeps what that leaves).
exec timeout --kill-after=20 "$limit" python3 -u "$here/bench/net/bench.py" --build "$build" --mib "$mib" --runs "$runs"

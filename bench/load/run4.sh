#!/bin/sh
# The load benchmark of a fleet: 40,000 online clients over four
# `zentu-backend serve` processes on one PostgreSQL and one RadosGW (started
# and stopped by run3.sh). Usage:
#   bench/load/run4.sh [build folder] [load.py options ...]   e.g. --clients 4000
# Each process takes 10,000 clients, in turn as DNS round-robin hands out
# its addresses, from source addresses all over 127.0.x.y (200 each, below
# the per-address cap); one push wave to every client, meanwhile 32 uploads
# at once, each checked in the bucket. Prints pushes seen, wake p50/p99/max
# against the goal p99 <= 300 ms, the uploads' count and time and the other
# requests' p99; exit status 1 when a push is missed, an upload fails or a
# request gets no answer within its time-out. The whole run is bounded
# (--limit of run3.sh, 900 s here), every request has a 30 s time-out.
set -eu
build=
case "${1:-}" in
    -*|"") ;;
    *) build=$1; shift ;;
esac
exec "$(dirname "$0")/run3.sh" ${build:+"$build"} --serves 4 --limit 900 \
    --fleet --no-floor --clients 40000 --waves 1 --runs 1 --uploaders 32 --max-seconds 300 "$@"

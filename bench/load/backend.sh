# Sourced by run.sh and run3.sh: takes an optional build folder from the
# arguments (default build/default), builds zentu-backend there and sets
# $here (the source tree), $build and $backend; raises the open-files limit.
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

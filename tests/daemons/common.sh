# Shared by the throwaway-daemon scripts beside it (sourced, not run).

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# With --owner PID, the daemons are stopped when that process ends, even if
# it ends without stopping them (a crashed test).
watch_owner() {
  local owner=$1 dir=$2
  [ -n "$owner" ] || return 0
  nohup bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 2; done; [ ! -d "$3" ] || "$2" stop "$3"' \
    watchdog "$owner" "$(readlink -f "$0")" "$dir" </dev/null >/dev/null 2>&1 &
}

# Runs "start [--owner PID]" or "stop DIR" with the script's start and stop
# functions; stop only takes folders named PREFIX.* (what start made).
run_command() {
  local name=$1 prefix=$2 owner="" dir
  shift 2
  case "${1:-}" in
    start)
      if [ "${2:-}" = "--owner" ]; then owner=${3:?--owner PID}; fi
      start "$owner" ;;
    stop)
      dir=${2:?$name stop DIR}
      case "$dir" in
        "$prefix".*) stop "$dir" ;;
        *) echo "$name: not a folder this script made: $dir" >&2; exit 2 ;;
      esac ;;
    *) echo "usage: $name start [--owner PID] | stop DIR" >&2; exit 2 ;;
  esac
}

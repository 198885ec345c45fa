#!/usr/bin/env bash
# The main job end to end, on loopback over https: the reference back end and the host
# client `zentu` run as separate processes; one collection task asks for every
# kind of file; the script follows it through packaging, upload and report and
# shows what a user wants to see. Exits 0 when the task is done, else non-zero
# with the reason.
#
#   scripts/demo.sh BUILD_DIR        (make demo runs it with build/default)
#
# Everything it writes stays in BUILD_DIR/demo (recreated on every run),
# including the temporary folder of the host, so nothing shared is touched.
set -euo pipefail

BUILD_DIR=${1:?usage: scripts/demo.sh BUILD_DIR}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
DEMO_UID=4242
TASK_TIMEOUT=45

say() { printf '%s\n' "$*"; }
section() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

find_program() {
  local name=$1 found
  if [ -x "$BUILD_DIR/lib/zentu/$name" ]; then
    printf '%s\n' "$BUILD_DIR/lib/zentu/$name"
    return
  fi
  found=$(find "$BUILD_DIR" -type f -name "$name" -perm -u+x 2>/dev/null | head -n 1)
  [ -n "$found" ] || fail "no $name under $BUILD_DIR (build first: make build)"
  printf '%s\n' "$found"
}

ZENTU=$(find_program zentu)
BACKEND=$(find_program zentu-backend)
LIB_DIR=$(dirname "$ZENTU")
[ -f "$LIB_DIR/libzentucollect.so" ] || fail "no libzentucollect.so beside $ZENTU"

DEMO=$BUILD_DIR/demo
rm -rf "$DEMO"
mkdir -p "$DEMO"
DATA=$DEMO/backend
HOME_DIR=$DEMO/home
PRIVATE_TMP=$DEMO/tmp
EXTRA=$DEMO/extra
mkdir -p "$PRIVATE_TMP" "$EXTRA"

BACKEND_PID=""
ZENTU_PID=""
stop_processes() {
  local pid
  for pid in $ZENTU_PID $BACKEND_PID; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  for pid in $ZENTU_PID $BACKEND_PID; do
    wait "$pid" 2>/dev/null || true
  done
  ZENTU_PID=""
  BACKEND_PID=""
}
on_exit() {
  local status=$?
  stop_processes
  if [ "$status" -ne 0 ]; then
    printf 'demo: the files of this run are in %s (host log: %s)\n' "$DEMO" "$HOME_DIR/log/zentu.log" >&2
  fi
}
trap on_exit EXIT
trap 'exit 130' INT TERM

json() { # json FILE_OR_- PYTHON_EXPRESSION_OF_d
  python3 -c 'import json,sys
src = sys.argv[1]
d = json.load(sys.stdin if src == "-" else open(src))
print(eval(sys.argv[2]))' "$@"
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

alive() { kill -0 "$1" 2>/dev/null; }

# ------------------------------------------------------------ TLS for the run
# A throwaway CA and a certificate for 127.0.0.1 it signs: the back end
# serves https with them, and the host trusts that CA only (endpoints.json
# names it). Nothing of it outlives the run's folder.
section "TLS"
TLS=$DEMO/tls
mkdir -p "$TLS"
make_tls() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=zentu demo CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$TLS/ca.key" -out "$TLS/ca.pem" &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$TLS/server.key" -out "$TLS/server.csr" &&
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' >"$TLS/server.ext" &&
  openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/ca.pem" -CAkey "$TLS/ca.key" -CAcreateserial \
    -days 2 -extfile "$TLS/server.ext" -out "$TLS/server.pem"
}
make_tls >"$TLS/openssl.out" 2>&1 || fail "openssl could not make the demo's certificates: $(cat "$TLS/openssl.out")"
chmod 600 "$TLS/ca.key" "$TLS/server.key"
say "CA $TLS/ca.pem signed $TLS/server.pem (127.0.0.1), valid 2 days"

# ---------------------------------------------------------------- back end
section "back end"
"$BACKEND" serve --data "$DATA" --api-port 0 --storage-port 0 --console-port 0 \
  --tls-cert "$TLS/server.pem" --tls-key "$TLS/server.key" --tls-ca "$TLS/ca.pem" >"$DEMO/backend.out" 2>&1 &
BACKEND_PID=$!
backend_ready() {
  alive "$BACKEND_PID" || fail "zentu-backend ended at start: $(cat "$DEMO/backend.out")"
  [ -s "$DATA/endpoints.json" ]
}
wait_for 20 "the back end's endpoints.json" backend_ready
say "$(head -n 1 "$DEMO/backend.out")"
say "data folder: $DATA"
[ "$(json "$DATA/endpoints.json" "d['api'].split(':')[0]")" = https ] || fail "the back end does not serve https"
CONSOLE_URL=$(json "$DATA/endpoints.json" "d['console']")
say "web console: $CONSOLE_URL/ (admin token in $DATA/admin-token)"

# ------------------------------------------------------- the client's files
# A realistic user folder: rotating client logs of different ages, session
# logs in a folder tree, an update log, crash dumps with companion files.
mkdir -p "$HOME_DIR/log/sessions/2025-01-06" "$HOME_DIR/log/sessions/2025-01-07/calls" \
         "$HOME_DIR/update/packages" "$PRIVATE_TMP/orvane"
for i in 1 2 3 4 5; do
  {
    printf 'zentu client log %s\n' "$i"
    for n in $(seq 1 400); do
      printf '2025-01-07 10:%02d:%02d.%03d [info] session %d message %d delivered\n' \
        $((n % 60)) $((n * 7 % 60)) $((n * 13 % 1000)) "$i" "$n"
    done
  } >"$HOME_DIR/log/client$i.log"
  touch -d "-$((i * 15)) minutes" "$HOME_DIR/log/client$i.log" # client1 newest
done
printf 'unrelated tool log\n' >"$HOME_DIR/log/other.log"
printf 'login ok\nsync ok\n' >"$HOME_DIR/log/sessions/2025-01-06/chat.log"
printf 'login ok\ncall started\n' >"$HOME_DIR/log/sessions/2025-01-07/chat.log"
printf 'codec=opus bitrate=32000\n' >"$HOME_DIR/log/sessions/2025-01-07/calls/call-1.log"
printf 'update check 1.4.2 -> 1.4.3\ndownload ok\n' >"$HOME_DIR/update/update.log"
printf '{"version":"1.4.3"}\n' >"$HOME_DIR/update/packages/manifest.json"
head -c 2500000 /dev/urandom >"$PRIVATE_TMP/orvane/zentu-20250107-1012.dmp"
printf 'exception 0xc0000005 in render thread\n' >"$PRIVATE_TMP/orvane/zentu-20250107-1012.txt"
printf 'last actions before the crash\n' >"$PRIVATE_TMP/orvane/zentu-20250107-1012.log"
head -c 50000 /dev/urandom >"$PRIVATE_TMP/orvane/zentu-20250101-0800.dmp"
touch -d "-6 days" "$PRIVATE_TMP/orvane/zentu-20250101-0800.dmp"
printf 'proxy=none\nipv6=off\n' >"$EXTRA/network.txt"

section "client files"
( cd "$DEMO" && find home/log home/update tmp/orvane extra -type f -printf '%TY-%Tm-%Td %TH:%TM  %8s  %p\n' | sort -k4 )

# --------------------------------------------------------------- the host
section "host"
TMPDIR=$PRIVATE_TMP ZENTU_DEMO_EXTRA=$EXTRA \
  "$ZENTU" --uid "$DEMO_UID" --home "$HOME_DIR" --backend "$DATA/endpoints.json" >"$DEMO/zentu.out" 2>&1 &
ZENTU_PID=$!
host_connected() {
  alive "$ZENTU_PID" || fail "zentu ended at start: $(cat "$DEMO/zentu.out")"
  grep -q 'service connection connected, appId=\[10558\]' "$HOME_DIR/log/zentu.log" 2>/dev/null
}
wait_for 20 "zentu to connect to the push channel" host_connected
say "zentu (pid $ZENTU_PID) runs for user $DEMO_UID and listens for pushes"

# ---------------------------------------------------------------- the task
# One task asking for every file type: the three newest client logs and the
# session folder, an update file, the newest crash dump with its companions,
# two files of the installation (beside zentu), a path with an environment
# variable. Every file it names exists, so the listing shows them all.
TASK_FILE=$(cat <<'EOF'
[{"type":"log","file":{"client[latest_3]":"","sessions":""}},
 {"type":"update","file":{"update.log":""}},
 {"type":"dump","file":{}},
 {"type":"install","file":{"libPellCollect.so":"","libhxbase.so":""}},
 {"type":"absolute","file":{"%ZENTU_DEMO_EXTRA%/network.txt":""}}]
EOF
)
section "task"
"$BACKEND" task add --data "$DATA" --uid "$DEMO_UID" --size 50 --push --json \
  --file "$TASK_FILE" >"$DEMO/task.json" || fail "task add failed"
LOG_ID=$(json "$DEMO/task.json" 'd["logId"]')
TASK_ID=$(json "$DEMO/task.json" 'd["taskId"]')
say "taskId=$TASK_ID logId=$LOG_ID (size limit 50 MiB), pushed to the host"
printf '%s\n' "$TASK_FILE" | python3 -c 'import json,sys
for d in json.load(sys.stdin):
    print("  %-9s %s" % (d["type"], ", ".join(d["file"]) or "(newest dump with its companions)"))'

# --------------------------------------------------- packaging and upload
section "upload progress"
task_state() {
  "$BACKEND" tasks --data "$DATA" --all --json | json - \
    "next((t['state'] for t in d['items'] if t['logId'] == '$LOG_ID'), 'missing')"
}
upload_line() {
  "$BACKEND" uploads --data "$DATA" --all --json | json - \
    "'; '.join('%s: %s' % (u['name'], u['progress']) for u in d['items']) or 'packaging (no upload yet)'"
}
deadline=$((SECONDS + TASK_TIMEOUT))
last=""
state=pending
while :; do
  alive "$ZENTU_PID" || fail "zentu ended while the task ran: $(tail -n 5 "$DEMO/zentu.out")"
  state=$(task_state)
  line=$(upload_line)
  if [ "$line" != "$last" ]; then
    say "  $line"
    last=$line
  fi
  [ "$state" = pending ] || break
  [ "$SECONDS" -lt "$deadline" ] || fail "the task was not done within ${TASK_TIMEOUT}s (state $state; last: $last)"
  sleep 0.2
done
[ "$state" = done ] || fail "the task ended $state: $("$BACKEND" tasks --data "$DATA" --all --json | json - \
  "next(t['reason'] for t in d['items'] if t['logId'] == '$LOG_ID')")"
say "task state: $state"

section "selection (host log; the archive below holds what was collected)"
grep -E 'IsGetLatestFile /|is not exists!|start compressFile|dump fileInfoList' "$HOME_DIR/log/zentu.log" \
  | sed -E 's/^([^ ]+) .* (ZentuCollect|PellCollectWork) [^ ]+ [^ ]+ /\1  /' || true

section "upload"
"$BACKEND" uploads --data "$DATA"
say "part requests:"
grep -E ' storage PUT ' "$DATA/server.log" | sed -E 's/.*\?partnumber=([0-9]+).* ([0-9]{3}) in=([0-9]+).*/  part \1: status \2, \3 bytes/'

section "stored archive"
URL=$(json <("$BACKEND" tasks --data "$DATA" --all --json) "next(t['url'] for t in d['items'] if t['logId'] == '$LOG_ID')")
NAME=${URL##*/}
say "download URL: $URL"
"$BACKEND" get --data "$DATA" "$NAME" -o "$DEMO/archive.zip" >/dev/null || fail "cannot fetch $NAME"
unzip -l "$DEMO/archive.zip"
unzip -t "$DEMO/archive.zip" >"$DEMO/unzip-t.out" 2>&1 || fail "the stored archive does not pass unzip -t: $(cat "$DEMO/unzip-t.out")"
tail -n 1 "$DEMO/unzip-t.out"

section "report"
"$BACKEND" reports --data "$DATA"
"$BACKEND" tasks --data "$DATA"

section "data-report records ($HOME_DIR/business/datareport.jsonl)"
[ -s "$HOME_DIR/business/datareport.jsonl" ] || fail "no data-report record was written"
cat "$HOME_DIR/business/datareport.jsonl"
grep -q "\"taskId\":\"$TASK_ID\",\"status\":0" "$HOME_DIR/business/datareport.jsonl" \
  || fail "no status-0 record for the task"

if [ "${DEMO_KEEP:-0}" = 1 ]; then
  section "console"
  say "web console: $CONSOLE_URL/"
  say "admin token: in $DATA/admin-token"
  say "the back end and zentu keep running; press Enter to stop them"
  read -r _ || true
fi

section "stop"
kill -TERM "$ZENTU_PID"
zentu_status=0
wait "$ZENTU_PID" || zentu_status=$?
ZENTU_PID=""
[ "$zentu_status" -eq 0 ] || fail "zentu exited with $zentu_status after SIGTERM"
say "zentu stopped (exit 0)"
kill -TERM "$BACKEND_PID"
backend_status=0
wait "$BACKEND_PID" || backend_status=$?
BACKEND_PID=""
[ "$backend_status" -eq 0 ] || fail "zentu-backend exited with $backend_status after SIGTERM"
say "zentu-backend stopped (exit 0)"
say ""
say "demo: OK (files of this run: $DEMO)"

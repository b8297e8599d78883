# Helpers shared by the bench scripts; sourced, never run:
#   bench_init [BUILD_DIR]       ROOT, BUILD (default build/release, relative to ROOT), PLX, SERVER
#   require_tools TOOL...        exits with 2 naming the first TOOL that is not there
#   bench_workdir NAME           a private $WORK, removed (and the server stopped) on exit
#   start_server ARG...          plx-server on an ephemeral port with ARG..., into SERVER_PID, BASE
#   stop_server                  stops it (also done on exit)
#   random_file FILE BYTES       FILE with BYTES random bytes
#   timed_run FORMAT COMMAND...  runs COMMAND under /usr/bin/time -f FORMAT, stdout to
#                                $WORK/stdout, stderr to $WORK/err; wall seconds into $WALL, the
#                                last line of time's report into $TIMED; exits the script on failure
#   run COMMAND...               timed_run with peak RSS: $WALL and $RSS (KiB); the function
#                                named by BEFORE_RUN, when set, runs first
#   best NAME BYTES COMMAND...   best throughput (MiB/s) over REPEAT runs of `run`: $BEST, and the
#                                $BEST_RSS and $BEST_WALL of that run; prints them and the command
#   md5_rate BLOCK               OpenSSL's EVP MD5 speed on BLOCK-byte blocks into $MD5_RATE; prints it
#   verdict EXPR                 "met" when the bc expression EXPR holds, else "MISSED"
# NAME_WIDTH (default 34) is the width of the name column printed by best and md5_rate.

bench_init() {
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  BUILD=${1:-$ROOT/build/release}
  [[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
  PLX=$BUILD/tools/plx/plx
  SERVER=$BUILD/tools/plx-server/plx-server
  NAME_WIDTH=${NAME_WIDTH:-34}
}

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
  done
}

bench_workdir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/plx-$1-bench.XXXXXX")
  SERVER_PID=
  trap bench_cleanup EXIT
}

stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}

bench_cleanup() {
  stop_server
  rm -rf "$WORK"
}

start_server() {
  "$SERVER" "$@" --port 0 >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  local _
  for _ in $(seq 100); do
    grep -q '^listening on ' "$WORK/server.out" 2>/dev/null && break
    sleep 0.05
  done
  BASE=$(sed -n 's/^listening on //p' "$WORK/server.out")
  [[ -n $BASE ]] || { echo "plx-server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }
}

random_file() {
  head -c "$2" /dev/urandom >"$1"
}

timed_run() {
  local format=$1
  shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "$format" -o "$WORK/time" "$@" >"$WORK/stdout" 2>"$WORK/err" || {
    echo "FAILED: $*" >&2; cat "$WORK/err" >&2; exit 1; }
  end=$(date +%s%N)
  WALL=$(echo "scale=6; ($end - $start) / 1000000000" | bc)
  TIMED=$(tail -n 1 "$WORK/time")
}

run() {
  [[ -z ${BEFORE_RUN:-} ]] || "$BEFORE_RUN"
  timed_run '%M' "$@"
  RSS=$TIMED
}

best() {
  local name=$1 bytes=$2
  shift 2
  BEST=0
  BEST_RSS=0
  BEST_WALL=0
  local _ rate
  for _ in $(seq "$REPEAT"); do
    run "$@"
    rate=$(echo "scale=1; $bytes / 1048576 / $WALL" | bc)
    if (( $(echo "$rate > $BEST" | bc) )); then BEST=$rate; BEST_RSS=$RSS; BEST_WALL=$WALL; fi
  done
  printf "%-${NAME_WIDTH}s %8s MiB/s   peak RSS %6s KiB\n" "$name" "$BEST" "$BEST_RSS"
  local shown="$*"
  (( ${#shown} > 300 )) && shown="${shown:0:300} ... ($# arguments)"
  printf '    command: %s\n' "$shown"
}

md5_rate() {
  local block=$1 line
  line=$(openssl speed -evp md5 -bytes "$block" -seconds 3 2>/dev/null | grep -i '^md5' | tail -n 1)
  MD5_RATE=$(echo "$line" | awk '{ v = $NF; sub(/k$/, "", v); printf "%.1f", v * 1000 / 1048576 }')
  printf "%-${NAME_WIDTH}s %8s MiB/s\n" "OpenSSL MD5, $block-byte blocks" "$MD5_RATE"
  printf '    command: openssl speed -evp md5 -bytes %s -seconds 3\n' "$block"
}

verdict() { if (( $(echo "$1" | bc) )); then echo "met"; else echo "MISSED"; fi; }

#!/usr/bin/env bash
# Large-file check-in through the staging directory against the ordinary check-in of the same
# file, both with `plx` against plx-server in discard mode. The staged check-in links the file
# into its slot, so none of its bytes is read by the client; the ordinary one reads and sends
# every byte. A sparse file serves both (the ordinary check-in still reads all of it).
#
#   bench/largefile_bench.sh [BUILD_DIR]      (default build/release; a Release build)
#   REPEAT=5 SIZE_GIB=4 bench/largefile_bench.sh build/release
#
# Figures: wall seconds and the client's CPU seconds (user + system) of the best of REPEAT runs.
# Goal checked at the end: the staged check-in takes under one second of the client's time.
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
bench_init "${1:-}"
REPEAT=${REPEAT:-3}
SIZE_GIB=${SIZE_GIB:-4}
require_tools "$PLX" "$SERVER" /usr/bin/time bc truncate
bench_workdir largefile

echo "cores (nproc): $(nproc)"
echo "build: $BUILD"

mkdir -p "$WORK/root" "$WORK/staging" "$WORK/src"
truncate -s "${SIZE_GIB}G" "$WORK/src/big.bin"
BYTES=$(stat -c %s "$WORK/src/big.bin")
echo "file: $BYTES bytes (sparse)"

start_server --root "$WORK/root" --staging "$WORK/staging" --discard
echo "server: $BASE (discard mode)"

# best NAME COMMAND...: best wall and client CPU seconds over REPEAT runs, into $BEST_WALL, $BEST_CPU.
best() {
  local name=$1
  shift
  BEST_WALL=
  BEST_CPU=
  for _ in $(seq "$REPEAT"); do
    local wall cpu
    timed_run '%U %S' "$@"
    wall=$(echo "scale=3; $WALL / 1" | bc)
    cpu=$(echo "$TIMED" | awk '{printf "%.2f", $1 + $2}')
    if [[ -z $BEST_WALL ]] || (( $(echo "$wall < $BEST_WALL" | bc) )); then BEST_WALL=$wall; fi
    if [[ -z $BEST_CPU ]] || (( $(echo "$cpu < $BEST_CPU" | bc) )); then BEST_CPU=$cpu; fi
  done
  printf '%-40s wall %8.3f s   client cpu %6.2f s   (%s)\n' "$name" "$BEST_WALL" "$BEST_CPU" "$(head -c 60 "$WORK/stdout")"
}

best "checkin-lf (hard link, staging)" \
  "$PLX" checkin-lf "${BASE}checkin" --ticket T-bench --kwm-url http://kwm.invalid/ \
  --source-dir "$WORK/src" --staging "$WORK/staging" --user-id bench big.bin
LF_WALL=$BEST_WALL
LF_CPU=$BEST_CPU
[[ -z $(ls -A "$WORK/staging") ]] || { echo "FAILED: a slot was left in the staging directory" >&2; exit 1; }

best "checkin plain, no checksums" \
  "$PLX" checkin "${BASE}checkin" --ticket T-bench --encoding plain --no-checksum --quiet "$WORK/src/big.bin"
PLAIN_WALL=$BEST_WALL
best "checkin plain, checksums" \
  "$PLX" checkin "${BASE}checkin" --ticket T-bench --encoding plain --checksum --quiet "$WORK/src/big.bin"

echo
echo "speed-up (wall) over the ordinary plain check-in: $(echo "scale=0; $PLAIN_WALL / $LF_WALL" | bc)x"
if (( $(echo "$LF_WALL < 1.0" | bc) )); then
  echo "goal met: checkin-lf of ${SIZE_GIB} GiB in ${LF_WALL} s wall, ${LF_CPU} s client cpu (< 1 s)"
else
  echo "goal missed: checkin-lf of ${SIZE_GIB} GiB took ${LF_WALL} s" >&2
  exit 1
fi

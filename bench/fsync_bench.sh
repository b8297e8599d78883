#!/usr/bin/env bash
# The cost of durable check-outs: `plx checkout` with its commits forced to the disk (the
# default) and with --no-fsync, for one big file and for many small ones, into a directory on
# each file system named (by default /tmp and the tmpfs /dev/shm, where a sync costs nothing).
#
#   bench/fsync_bench.sh [BUILD_DIR]            (default build/release; a Release build)
#   REPEAT=5 SIZE_MIB=1024 FILES=1000 TARGETS="/tmp /dev/shm" bench/fsync_bench.sh build/release
#
# Every figure is the best of REPEAT runs; checksums are off, so that the disk's share shows.
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
bench_init "${1:-}"
REPEAT=${REPEAT:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-1000}
TARGETS=${TARGETS:-/tmp /dev/shm}
NAME_WIDTH=44
require_tools "$PLX" "$SERVER" /usr/bin/time bc
bench_workdir fsync

echo "build: $BUILD"

STORE=$WORK/root
mkdir -p "$STORE/big" "$STORE/many"
random_file "$STORE/big/big.bin" $((SIZE_MIB * 1024 * 1024))
BIG_BYTES=$(stat -c %s "$STORE/big/big.bin")
random_file "$WORK/block" $((64 * 1024))
for i in $(seq -f '%04g' 0 $((FILES - 1))); do
  cp "$WORK/block" "$STORE/many/f$i.bin"
done
MANY_BYTES=$((FILES * 64 * 1024))

start_server --root "$STORE"
URL=${BASE}checkout
PLX_CHECKOUT=("$PLX" checkout "$URL" --quiet --encoding plain --no-checksum)

OUT=
OUTS=()
cleanup_outs() { rm -rf "${OUTS[@]}"; bench_cleanup; }
trap cleanup_outs EXIT
# Every run starts with an empty output directory: new files, as a first check-out makes them.
empty_out() { rm -f "$OUT"/*; }
BEFORE_RUN=empty_out

for base in $TARGETS; do
  OUT=$(mktemp -d "$base/plx-fsync-out.XXXXXX")
  OUTS+=("$OUT")
  MANY_TARGETS=()
  for i in $(seq -f '%04g' 0 $((FILES - 1))); do MANY_TARGETS+=("$OUT/f$i.bin"); done
  echo
  echo "== into $base ($(df -T "$base" | awk 'NR == 2 { print $2 }')), best of $REPEAT =="
  for mode in fsync no-fsync; do
    flags=()
    [[ $mode = no-fsync ]] && flags=(--no-fsync)
    best "one file, $SIZE_MIB MiB, $mode" "$BIG_BYTES" "${PLX_CHECKOUT[@]}" "${flags[@]}" --ticket big "$OUT/big.bin"
    printf '    %s s\n' "$BEST_WALL"
    best "$FILES files of 64 KiB, $mode" "$MANY_BYTES" "${PLX_CHECKOUT[@]}" "${flags[@]}" --ticket many "${MANY_TARGETS[@]}"
    printf '    %s s, %s files/s\n' "$BEST_WALL" "$(echo "scale=1; $FILES / $BEST_WALL" | bc)"
  done
done

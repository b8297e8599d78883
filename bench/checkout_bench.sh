#!/usr/bin/env bash
# Check-out throughput and memory of `plx checkout` against plx-server, measured in one run next
# to what bounds it on this machine: curl downloading the same bytes from the same server, and
# OpenSSL's MD5 speed.
#
#   bench/checkout_bench.sh [BUILD_DIR]      (default build/release; a Release build)
#   REPEAT=5 SIZE_MIB=1024 bench/checkout_bench.sh build/release
#
# Every figure is the best of REPEAT runs. Goals checked at the end:
#   one file, no checksums     >= 0.9 x curl
#   one file, checksums        >= 0.9 x min(curl, MD5 speed)
#   1000 files of 64 KiB       files per second (reported)
#   peak RSS, 2 GiB file       < 32 MiB
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
bench_init "${1:-}"
REPEAT=${REPEAT:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-1000}
NAME_WIDTH=36
require_tools "$PLX" "$SERVER" curl openssl /usr/bin/time bc
bench_workdir checkout

echo "cores (nproc): $(nproc)"
echo "build: $BUILD"

# ---- files, placed straight into the server's root: ROOT/<ticket>/<name> ----
STORE=$WORK/root
mkdir -p "$STORE/big" "$STORE/huge" "$STORE/many" "$WORK/out"
random_file "$STORE/big/big.bin" $((SIZE_MIB * 1024 * 1024))
BIG_BYTES=$(stat -c %s "$STORE/big/big.bin")
# Memory only: a sparse 2 GiB file reads as zeros.
truncate -s 2G "$STORE/huge/huge.bin"
random_file "$WORK/block" $((64 * 1024))
MANY_TARGETS=()
for i in $(seq -f '%04g' 0 $((FILES - 1))); do
  cp "$WORK/block" "$STORE/many/f$i.bin"
  MANY_TARGETS+=("$WORK/out/f$i.bin")
done
MANY_BYTES=$((FILES * 64 * 1024))

# ---- server ----
start_server --root "$STORE"
URL=${BASE}checkout
echo "server: $BASE"

# Every run starts with an empty output directory.
empty_out() { rm -f "$WORK"/out/*; }
BEFORE_RUN=empty_out

PLX_CHECKOUT=("$PLX" checkout "$URL" --quiet --encoding plain)
CURL=(curl -sS -f -o "$WORK/out/big.bin" --data '__plx__jobTicket=big&__plx__zipStream=false' "$URL")

echo
echo "== one file, $SIZE_MIB MiB of random bytes, best of $REPEAT =="
best "curl -o FILE (reference)" "$BIG_BYTES" "${CURL[@]}"
CURL_RATE=$BEST
best "plx checkout, no checksums" "$BIG_BYTES" "${PLX_CHECKOUT[@]}" --ticket big --no-checksum "$WORK/out/big.bin"
PLAIN_RATE=$BEST
cmp -s "$STORE/big/big.bin" "$WORK/out/big.bin" || { echo "downloaded file differs" >&2; exit 1; }
best "plx checkout, checksums" "$BIG_BYTES" "${PLX_CHECKOUT[@]}" --ticket big --checksum "$WORK/out/big.bin"
CRC_RATE=$BEST
best "plx checkout --async, checksums" "$BIG_BYTES" "${PLX_CHECKOUT[@]}" --async --ticket big --checksum "$WORK/out/big.bin"

md5_rate 16384

echo
echo "== $FILES files of 64 KiB in one multipart/mixed body, best of $REPEAT =="
best "plx checkout, checksums" "$MANY_BYTES" "${PLX_CHECKOUT[@]}" --ticket many --checksum "${MANY_TARGETS[@]}"
MANY_FPS=$(echo "scale=1; $FILES / $BEST_WALL" | bc)
printf '    %s files/s\n' "$MANY_FPS"
best "plx checkout --async, checksums" "$MANY_BYTES" "${PLX_CHECKOUT[@]}" --async --ticket many --checksum "${MANY_TARGETS[@]}"
printf '    %s files/s\n' "$(echo "scale=1; $FILES / $BEST_WALL" | bc)"

echo
echo "== peak resident memory of plx checkout, 2 GiB file =="
run "${PLX_CHECKOUT[@]}" --ticket huge --checksum "$WORK/out/huge.bin"
RSS_HUGE=$RSS
printf '%-36s %8s KiB\n' "sync, checksums" "$RSS_HUGE"
run "${PLX_CHECKOUT[@]}" --async --ticket huge --checksum "$WORK/out/huge.bin"
RSS_ASYNC=$RSS
printf '%-36s %8s KiB\n' "async, checksums" "$RSS_ASYNC"
printf '    command: /usr/bin/time -f %%M %s --ticket huge --checksum FILE\n' "${PLX_CHECKOUT[*]}"

echo
echo "== goals =="
MIN_CRC=$(echo "if ($CURL_RATE < $MD5_RATE) $CURL_RATE else $MD5_RATE" | bc)
echo "no checksums/curl        = $(echo "scale=3; $PLAIN_RATE / $CURL_RATE" | bc)  (>= 0.9: $(verdict "$PLAIN_RATE >= 0.9 * $CURL_RATE"))"
echo "checksums/min(curl,md5)  = $(echo "scale=3; $CRC_RATE / $MIN_CRC" | bc)  (>= 0.9: $(verdict "$CRC_RATE >= 0.9 * $MIN_CRC"))"
echo "RSS 2 GiB sync / async   = $RSS_HUGE / $RSS_ASYNC KiB (< 32768: $(verdict "$RSS_HUGE < 32768 && $RSS_ASYNC < 32768"))"
echo "multipart                = $MANY_FPS files/s"

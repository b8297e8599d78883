#!/usr/bin/env bash
# Check-in throughput and memory of `plx checkin` against plx-server in discard mode, measured in
# one run next to what bounds it on this machine: curl uploading the same file to the same
# server, and OpenSSL's MD5 speed on 131072-byte blocks.
#
#   bench/checkin_bench.sh [BUILD_DIR]      (default build/release; a Release build)
#   REPEAT=5 SIZE_MIB=1024 bench/checkin_bench.sh build/release
#
# Every figure is the best of REPEAT runs. Goals checked at the end:
#   plain, no checksums      >= 0.9 x curl
#   plain, checksums         >= 0.9 x min(curl, MD5 speed)
#   peak RSS, 2 GiB file     < 32 MiB and within 4 MiB of the 10 MiB file's figure
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
bench_init "${1:-}"
REPEAT=${REPEAT:-3}
SIZE_MIB=${SIZE_MIB:-1024}
require_tools "$PLX" "$SERVER" curl openssl /usr/bin/time
bench_workdir checkin

echo "cores (nproc): $(nproc)"
echo "build: $BUILD"

# ---- files ----
BIG=$WORK/big.bin
random_file "$BIG" $((SIZE_MIB * 1024 * 1024))
SMALL=$WORK/small.bin
random_file "$SMALL" $((10 * 1024 * 1024))
# Memory only: a sparse 2 GiB file reads as zeros without using disk.
HUGE=$WORK/huge.bin
truncate -s 2G "$HUGE"
BIG_BYTES=$(stat -c %s "$BIG")

# ---- server ----
mkdir -p "$WORK/root"
start_server --root "$WORK/root" --discard --zstd
URL=${BASE}checkin
echo "server: $BASE (discard mode)"

PLX_CHECKIN=("$PLX" checkin "$URL" --ticket bench --quiet)
CURL=(curl -sS -f -o /dev/null -H 'Expect:' -F __plx__jobTicket=bench -F "fileData=@$BIG" "$URL")

echo
echo "== throughput, $SIZE_MIB MiB of random bytes, best of $REPEAT =="
best "curl -F (reference)" "$BIG_BYTES" "${CURL[@]}"
CURL_RATE=$BEST
best "plx checkin plain, no checksums" "$BIG_BYTES" "${PLX_CHECKIN[@]}" --encoding plain --no-checksum "$BIG"
PLAIN_RATE=$BEST
best "plx checkin plain, checksums" "$BIG_BYTES" "${PLX_CHECKIN[@]}" --encoding plain --checksum "$BIG"
CRC_RATE=$BEST
best "plx checkin zip (PLXZipLevel=1)" "$BIG_BYTES" "${PLX_CHECKIN[@]}" --encoding zip "$BIG"
best "plx checkin zstd, checksums" "$BIG_BYTES" "${PLX_CHECKIN[@]}" --encoding zstd --checksum "$BIG"
best "plx checkin zstd, no checksums" "$BIG_BYTES" "${PLX_CHECKIN[@]}" --encoding zstd --no-checksum "$BIG"

md5_rate 131072

echo
echo "== peak resident memory of plx checkin (plain, checksums) =="
run "${PLX_CHECKIN[@]}" --encoding plain --checksum "$SMALL"
RSS_SMALL=$RSS
printf '%-34s %8s KiB\n' "10 MiB file" "$RSS_SMALL"
run "${PLX_CHECKIN[@]}" --encoding plain --checksum "$HUGE"
RSS_HUGE=$RSS
printf '%-34s %8s KiB\n' "2 GiB file" "$RSS_HUGE"
run "${PLX_CHECKIN[@]}" --encoding zip "$HUGE"
printf '%-34s %8s KiB\n' "2 GiB file, zip" "$RSS"
run "${PLX_CHECKIN[@]}" --encoding zstd "$HUGE"
printf '%-34s %8s KiB\n' "2 GiB file, zstd" "$RSS"
printf '    command: /usr/bin/time -f %%M %s --encoding plain --checksum FILE\n' "${PLX_CHECKIN[*]}"

echo
echo "== goals =="
MIN_CRC=$(echo "if ($CURL_RATE < $MD5_RATE) $CURL_RATE else $MD5_RATE" | bc)
echo "plain/curl           = $(echo "scale=3; $PLAIN_RATE / $CURL_RATE" | bc)  (>= 0.9: $(verdict "$PLAIN_RATE >= 0.9 * $CURL_RATE"))"
echo "checksums/min(curl,md5) = $(echo "scale=3; $CRC_RATE / $MIN_CRC" | bc)  (>= 0.9: $(verdict "$CRC_RATE >= 0.9 * $MIN_CRC"))"
echo "RSS 2 GiB            = $RSS_HUGE KiB (< 32768: $(verdict "$RSS_HUGE < 32768"); within 4096 of $RSS_SMALL: $(verdict "$RSS_HUGE - $RSS_SMALL <= 4096"))"

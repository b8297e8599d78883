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

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
REPEAT=${REPEAT:-3}
SIZE_MIB=${SIZE_MIB:-1024}
PLX=$BUILD/tools/plx/plx
SERVER=$BUILD/tools/plx-server/plx-server
for tool in "$PLX" "$SERVER" curl openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/plx-checkin-bench.XXXXXX")
SERVER_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "cores (nproc): $(nproc)"
echo "build: $BUILD"

# ---- files ----
BIG=$WORK/big.bin
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$BIG"
SMALL=$WORK/small.bin
head -c $((10 * 1024 * 1024)) /dev/urandom >"$SMALL"
# Memory only: a sparse 2 GiB file reads as zeros without using disk.
HUGE=$WORK/huge.bin
truncate -s 2G "$HUGE"
BIG_BYTES=$(stat -c %s "$BIG")

# ---- server ----
mkdir -p "$WORK/root"
"$SERVER" --root "$WORK/root" --discard --zstd --port 0 >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$WORK/server.out" 2>/dev/null && break
  sleep 0.05
done
BASE=$(sed -n 's/^listening on //p' "$WORK/server.out")
[[ -n $BASE ]] || { echo "plx-server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }
URL=${BASE}checkin
echo "server: $BASE (discard mode)"

# run NAME COMMAND...: wall seconds and peak RSS (KiB) of one run, into $WALL and $RSS.
run() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >"$WORK/out" 2>"$WORK/err" || {
    echo "FAILED: $*" >&2; cat "$WORK/err" >&2; exit 1; }
  end=$(date +%s%N)
  WALL=$(echo "scale=6; ($end - $start) / 1000000000" | bc)
  RSS=$(tail -n 1 "$WORK/rss")
}

# best NAME BYTES COMMAND...: best throughput (MiB/s) over REPEAT runs, into $BEST; prints it.
best() {
  local name=$1 bytes=$2
  shift 2
  BEST=0
  BEST_RSS=0
  for _ in $(seq "$REPEAT"); do
    run "$@"
    local rate
    rate=$(echo "scale=1; $bytes / 1048576 / $WALL" | bc)
    if (( $(echo "$rate > $BEST" | bc) )); then BEST=$rate; BEST_RSS=$RSS; fi
  done
  printf '%-34s %8s MiB/s   peak RSS %6s KiB\n' "$name" "$BEST" "$BEST_RSS"
  printf '    command: %s\n' "$*"
}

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

MD5_LINE=$(openssl speed -evp md5 -bytes 131072 -seconds 3 2>/dev/null | grep -i '^md5' | tail -n 1)
MD5_RATE=$(echo "$MD5_LINE" | awk '{ v = $NF; sub(/k$/, "", v); printf "%.1f", v * 1000 / 1048576 }')
printf '%-34s %8s MiB/s\n' "OpenSSL MD5, 131072-byte blocks" "$MD5_RATE"
printf '    command: openssl speed -evp md5 -bytes 131072 -seconds 3\n'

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
verdict() { if (( $(echo "$1" | bc) )); then echo "met"; else echo "MISSED"; fi; }
MIN_CRC=$(echo "if ($CURL_RATE < $MD5_RATE) $CURL_RATE else $MD5_RATE" | bc)
echo "plain/curl           = $(echo "scale=3; $PLAIN_RATE / $CURL_RATE" | bc)  (>= 0.9: $(verdict "$PLAIN_RATE >= 0.9 * $CURL_RATE"))"
echo "checksums/min(curl,md5) = $(echo "scale=3; $CRC_RATE / $MIN_CRC" | bc)  (>= 0.9: $(verdict "$CRC_RATE >= 0.9 * $MIN_CRC"))"
echo "RSS 2 GiB            = $RSS_HUGE KiB (< 32768: $(verdict "$RSS_HUGE < 32768"); within 4096 of $RSS_SMALL: $(verdict "$RSS_HUGE - $RSS_SMALL <= 4096"))"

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

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
REPEAT=${REPEAT:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-1000}
PLX=$BUILD/tools/plx/plx
SERVER=$BUILD/tools/plx-server/plx-server
for tool in "$PLX" "$SERVER" curl openssl /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/plx-checkout-bench.XXXXXX")
SERVER_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "cores (nproc): $(nproc)"
echo "build: $BUILD"

# ---- files, placed straight into the server's root: ROOT/<ticket>/<name> ----
STORE=$WORK/root
mkdir -p "$STORE/big" "$STORE/huge" "$STORE/many" "$WORK/out"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$STORE/big/big.bin"
BIG_BYTES=$(stat -c %s "$STORE/big/big.bin")
# Memory only: a sparse 2 GiB file reads as zeros.
truncate -s 2G "$STORE/huge/huge.bin"
head -c $((64 * 1024)) /dev/urandom >"$WORK/block"
MANY_TARGETS=()
for i in $(seq -f '%04g' 0 $((FILES - 1))); do
  cp "$WORK/block" "$STORE/many/f$i.bin"
  MANY_TARGETS+=("$WORK/out/f$i.bin")
done
MANY_BYTES=$((FILES * 64 * 1024))

# ---- server ----
"$SERVER" --root "$STORE" --port 0 >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$WORK/server.out" 2>/dev/null && break
  sleep 0.05
done
BASE=$(sed -n 's/^listening on //p' "$WORK/server.out")
[[ -n $BASE ]] || { echo "plx-server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }
URL=${BASE}checkout
echo "server: $BASE"

# run COMMAND...: wall seconds and peak RSS (KiB) of one run, into $WALL and $RSS.
run() {
  local start end
  rm -f "$WORK"/out/*
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >"$WORK/stdout" 2>"$WORK/err" || {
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
  BEST_WALL=0
  for _ in $(seq "$REPEAT"); do
    run "$@"
    local rate
    rate=$(echo "scale=1; $bytes / 1048576 / $WALL" | bc)
    if (( $(echo "$rate > $BEST" | bc) )); then BEST=$rate; BEST_RSS=$RSS; BEST_WALL=$WALL; fi
  done
  printf '%-36s %8s MiB/s   peak RSS %6s KiB\n' "$name" "$BEST" "$BEST_RSS"
  local shown="$*"
  (( ${#shown} > 300 )) && shown="${shown:0:300} ... ($# arguments)"
  printf '    command: %s\n' "$shown"
}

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

MD5_LINE=$(openssl speed -evp md5 -bytes 16384 -seconds 3 2>/dev/null | grep -i '^md5' | tail -n 1)
MD5_RATE=$(echo "$MD5_LINE" | awk '{ v = $NF; sub(/k$/, "", v); printf "%.1f", v * 1000 / 1048576 }')
printf '%-36s %8s MiB/s\n' "OpenSSL MD5, 16384-byte blocks" "$MD5_RATE"
printf '    command: openssl speed -evp md5 -bytes 16384 -seconds 3\n'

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
verdict() { if (( $(echo "$1" | bc) )); then echo "met"; else echo "MISSED"; fi; }
MIN_CRC=$(echo "if ($CURL_RATE < $MD5_RATE) $CURL_RATE else $MD5_RATE" | bc)
echo "no checksums/curl        = $(echo "scale=3; $PLAIN_RATE / $CURL_RATE" | bc)  (>= 0.9: $(verdict "$PLAIN_RATE >= 0.9 * $CURL_RATE"))"
echo "checksums/min(curl,md5)  = $(echo "scale=3; $CRC_RATE / $MIN_CRC" | bc)  (>= 0.9: $(verdict "$CRC_RATE >= 0.9 * $MIN_CRC"))"
echo "RSS 2 GiB sync / async   = $RSS_HUGE / $RSS_ASYNC KiB (< 32768: $(verdict "$RSS_HUGE < 32768 && $RSS_ASYNC < 32768"))"
echo "multipart                = $MANY_FPS files/s"

#!/usr/bin/env bash
# Zipped check-in throughput: `plx checkin --encoding zip` of source text to a private nginx that
# reads and drops the body, next to a one-core `gzip -1 | curl -T -` pipeline of the same text,
# and optionally next to the plx of another build (the tree before a change), in alternated runs.
#
#   bench/zip_bench.sh [BUILD_DIR] [BASE_BUILD_DIR]    (default build/release; Release builds)
#   REPEAT=7 SIZE_MIB=256 RSS_GIB=2 bench/zip_bench.sh build/release /tmp/base/build/release
#
# The text is the project's own sources and documents, concatenated until SIZE_MIB MiB. Each
# round runs every command once, in turn; a figure is the median over REPEAT rounds (MiB/s of
# the text, and user+system CPU seconds). Peak RSS is measured for a zipped check-in of
# RSS_GIB GiB of random bytes (and of a sparse file). Goals checked at the end:
#   plx / one-core gzip -1 | curl      >= 4
#   plx / base build's plx             >= 3   (when a base build is given)
#   peak RSS, RSS_GIB GiB zipped       < 32 MiB
# nginx is installed with apt-get when it is missing.
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
bench_init "${1:-}"
BASE_BUILD=${2:-}
if [[ -n $BASE_BUILD && $BASE_BUILD != /* ]]; then BASE_BUILD=$(pwd)/$BASE_BUILD; fi
REPEAT=${REPEAT:-5}
SIZE_MIB=${SIZE_MIB:-256}
RSS_GIB=${RSS_GIB:-2}
if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  echo "installing nginx ..." >&2
  apt-get install -y nginx-light >/dev/null 2>&1 || apt-get install -y nginx >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
require_tools "$PLX" curl gzip /usr/bin/time bc "$NGINX"
[[ -z $BASE_BUILD ]] || require_tools "$BASE_BUILD/tools/plx/plx"
bench_workdir zip

# ---- the text ----
TEXT=$WORK/text.txt
mapfile -t SOURCES < <(cd "$ROOT" && git ls-files '*.cpp' '*.h' '*.md' '*.txt' '*.sh' 2>/dev/null ||
  find . -name '*.cpp' -o -name '*.h' -o -name '*.md')
(( ${#SOURCES[@]} > 0 )) || { echo "no sources found under $ROOT" >&2; exit 2; }
TARGET=$((SIZE_MIB * 1024 * 1024))
(cd "$ROOT" && cat "${SOURCES[@]}") >"$WORK/one.txt"
: >"$TEXT"
while (( $(stat -c %s "$TEXT") < TARGET )); do cat "$WORK/one.txt" >>"$TEXT"; done
truncate -s "$TARGET" "$TEXT"
TEXT_BYTES=$TARGET
# Memory: random bytes fill every output buffer of the deflating blocks (the worst case); a
# sparse file of zeros costs no disk and is also what the base build is measured with.
NOISE=$WORK/noise.bin
head -c "$((RSS_GIB * 1024 * 1024 * 1024))" /dev/urandom >"$NOISE"
HUGE=$WORK/huge.bin
truncate -s "${RSS_GIB}G" "$HUGE"

# ---- nginx: any method on the check-in path reads the body, drops it and answers 200 ----
NGX=$WORK/nginx
mkdir -p "$NGX/tmp" "$NGX/logs"
NGINX_PID=
stop_nginx() {
  if [[ -n $NGINX_PID ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}
trap 'stop_nginx; bench_cleanup' EXIT
start_nginx() {
  local port attempt user=""
  # Started as root, the workers would drop to a user that cannot read the private directory.
  (( EUID == 0 )) && user="user $(id -un) $(id -gn);"
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 20000))
    cat >"$NGX/nginx.conf" <<EOF
$user
worker_processes 2;
daemon off;
pid $NGX/nginx.pid;
error_log $NGX/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $NGX/tmp/body;
  proxy_temp_path $NGX/tmp/proxy;
  fastcgi_temp_path $NGX/tmp/fastcgi;
  uwsgi_temp_path $NGX/tmp/uwsgi;
  scgi_temp_path $NGX/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    client_max_body_size 0;
    client_body_buffer_size 1m;
    location = /plx/servlet/plx/checkin { return 200 "received\n"; }
  }
}
EOF
    "$NGINX" -p "$NGX" -c "$NGX/nginx.conf" >"$NGX/stdout" 2>"$NGX/stderr" &
    NGINX_PID=$!
    local _
    for _ in $(seq 50); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/plx/servlet/plx/checkin"; then
        URL=http://127.0.0.1:$port/plx/servlet/plx/checkin
        return 0
      fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_nginx
  done
  echo "nginx did not start" >&2
  cat "$NGX/stderr" "$NGX/error.log" >&2 2>/dev/null || true
  exit 1
}
start_nginx

echo "cores (nproc): $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build: $BUILD${BASE_BUILD:+; base build: $BASE_BUILD}"
echo "text: $SIZE_MIB MiB of the project's sources ($(gzip -1 -c "$TEXT" | wc -c) bytes after gzip -1); peer: nginx at $URL"

# The commands, by the names of their argument arrays; the first is this build's plx, the last
# the gzip pipeline.
plx_zip=("$PLX" checkin "$URL" --ticket bench --quiet --encoding zip "$TEXT")
base_zip=("$BASE_BUILD/tools/plx/plx" checkin "$URL" --ticket bench --quiet --encoding zip "$TEXT")
gzip_curl=(bash -c 'set -o pipefail; gzip -1 -c "$1" | curl -sS -f -o /dev/null -H "Expect:" -T - "$2"' gzip-curl "$TEXT" "$URL")
CMDS=(plx_zip)
NAMES=("plx")
if [[ -n $BASE_BUILD ]]; then CMDS+=(base_zip); NAMES+=("base plx"); fi
CMDS+=(gzip_curl)
NAMES+=("gzip -1 | curl -T -")

# measure INDEX: one run of command INDEX; appends its wall and CPU seconds to its lists.
declare -A WALLS CPUS
measure() {
  local -n cmd=${CMDS[$1]}
  timed_run '%U %S' "${cmd[@]}"
  local user sys
  read -r user sys <<<"$TIMED"
  WALLS[$1]+="$WALL "
  CPUS[$1]+="$(echo "$user + $sys" | bc) "
}
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo
echo "== zipped check-in of $SIZE_MIB MiB of text, median of $REPEAT alternated rounds =="
for round in $(seq "$REPEAT"); do
  for i in "${!CMDS[@]}"; do measure "$i"; done
done
declare -A RATE
printf '%-22s %9s %9s %9s\n' "" "wall s" "MiB/s" "CPU s"
for i in "${!CMDS[@]}"; do
  wall=$(median "${WALLS[$i]}")
  cpu=$(median "${CPUS[$i]}")
  RATE[$i]=$(echo "scale=1; $SIZE_MIB / $wall" | bc)
  printf '%-22s %9.3f %9s %9.2f\n' "${NAMES[$i]}" "$wall" "${RATE[$i]}" "$cpu"
done
for i in "${!CMDS[@]}"; do
  declare -n cmd=${CMDS[$i]}
  echo "  ${NAMES[$i]}: ${cmd[*]}"
  echo "    wall s per round: ${WALLS[$i]}"
  unset -n cmd
done
GZIP_INDEX=$((${#CMDS[@]} - 1))

echo
echo "== peak resident memory, zipped check-in of $RSS_GIB GiB =="
run "$PLX" checkin "$URL" --ticket bench --quiet --encoding zip "$NOISE"
RSS_NEW=$RSS
printf '%-28s %9s KiB  (%s s)\n' "plx, random bytes" "$RSS_NEW" "$WALL"
run "$PLX" checkin "$URL" --ticket bench --quiet --encoding zip "$HUGE"
printf '%-28s %9s KiB  (%s s)\n' "plx, sparse zeros" "$RSS" "$WALL"
if [[ -n $BASE_BUILD ]]; then
  run "$BASE_BUILD/tools/plx/plx" checkin "$URL" --ticket bench --quiet --encoding zip "$HUGE"
  printf '%-28s %9s KiB  (%s s)\n' "base plx, sparse zeros" "$RSS" "$WALL"
fi
echo "    command: /usr/bin/time -f %M plx checkin URL --ticket bench --quiet --encoding zip FILE"

echo
echo "== goals =="
echo "plx / gzip -1 | curl = $(echo "scale=2; ${RATE[0]} / ${RATE[$GZIP_INDEX]}" | bc)  (>= 4: $(verdict "${RATE[0]} >= 4 * ${RATE[$GZIP_INDEX]}"))"
if [[ -n $BASE_BUILD ]]; then
  echo "plx / base plx       = $(echo "scale=2; ${RATE[0]} / ${RATE[1]}" | bc)  (>= 3: $(verdict "${RATE[0]} >= 3 * ${RATE[1]}"))"
fi
echo "RSS $RSS_GIB GiB zipped    = $RSS_NEW KiB (< 32768: $(verdict "$RSS_NEW < 32768"))"

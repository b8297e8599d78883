#!/usr/bin/env bash
# Tickets per second of TYNPLXClient::SendTicket against curl posting the same form with
# keep-alive (one curl process, many URLs) to the same plx-server, in the same run.
#
#   bench/ticket_bench.sh [BUILD_DIR]        (default build/release; a Release build)
#   N=5000 bench/ticket_bench.sh build/h6-release
#
# Like is compared with like:
#   SendTicket (ping + ticket, the public call)  vs  curl doing ping + ticket per iteration
#   TicketExchange (the ticket POST alone)       vs  curl doing the ticket POST alone
# Goal: SendTicket >= 0.8 x curl (ping + ticket).
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
bench_init "${1:-}"
N=${N:-3000}
DRIVER=$BUILD/bench/ticket_bench
require_tools "$DRIVER" "$SERVER" curl python3
bench_workdir ticket

# The form SendTicket posts in the driver, byte for byte.
FORM='kind=bench&path=%2fdata%2ffile+name.bin&__plx__jobTicket=J1'

# curl_rate N WITH_PING: requests per second of ticket iterations in one curl process.
curl_rate() {
  local n=$1 with_ping=$2 config=$WORK/curl.cfg
  : >"$config"
  for _ in $(seq "$n"); do
    if [[ $with_ping = 1 ]]; then
      printf 'url = "%sping"\noutput = "/dev/null"\nnext\n' "$BASE" >>"$config"
    fi
    printf 'url = "%sticket"\ndata = "%s"\nheader = "Cookie: BENCH=1"\noutput = "/dev/null"\nnext\n' \
      "$BASE" "$FORM" >>"$config"
  done
  sed -i '$ d' "$config"   # no "next" after the last request
  local start end
  start=$(date +%s.%N)
  curl -s --fail --config "$config"
  end=$(date +%s.%N)
  python3 -c "print(f'{$n / ($end - $start):.1f}')"
}

driver_rates() {  # prints "SendTicket TicketExchange Ping" items per second
  PLX_BENCH_URL=$BASE "$DRIVER" --benchmark_out="$WORK/driver.json" --benchmark_out_format=json >/dev/null
  python3 - "$WORK/driver.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["items_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(f'{runs["SendTicket"]:.1f} {runs["TicketExchange"]:.1f} {runs["Ping"]:.1f}')
PY
}

round() {  # round NAME N
  local name=$1 n=$2
  mkdir -p "$WORK/root"
  start_server --root "$WORK/root"
  local curl_both curl_ticket
  curl_both=$(curl_rate "$n" 1)
  curl_ticket=$(curl_rate "$n" 0)
  read -r send exchange ping < <(driver_rates)
  stop_server
  echo "== $name (curl: $n iterations in one process) =="
  printf '  %-44s %10s /s\n' "SendTicket (ping + ticket)" "$send" "curl ping + ticket per iteration" "$curl_both" \
    "TicketExchange (ticket POST alone)" "$exchange" "curl ticket POST alone" "$curl_ticket" "pingPLX alone" "$ping"
  python3 -c "print(f'  SendTicket / curl ping+ticket  = {$send / $curl_both:.2f}   (goal >= 0.80)'); print(f'  SendTicket / curl ticket only  = {$send / $curl_ticket:.2f}'); print(f'  TicketExchange / curl ticket   = {$exchange / $curl_ticket:.2f}')"
}

echo "build: $BUILD   cores (nproc): $(nproc)"
round "ticket requests against plx-server" "$N"

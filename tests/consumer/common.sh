# Sourced by the consumer tests: a scratch folder removed at exit (with the server, when one was
# started), fail, step, and the build tree's plx-server on an ephemeral port.
#   consumer_setup NAME     work=<scratch folder>; fail and step report as "NAME test"
#   start_plx_server BUILD  starts BUILD's plx-server on $work/store; sets base (its URL)
consumer_setup() {
  consumer_name=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/plx-$consumer_name.XXXXXX")
  server_pid=""
  trap consumer_cleanup EXIT
}
consumer_cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
fail() { echo "$consumer_name test: FAILED: $*" >&2; exit 1; }
step() { # name command...: runs the command with its output in a log, shown when it fails
  local name=$1; shift
  "$@" >"$work/step.log" 2>&1 || { tail -n 40 "$work/step.log" >&2; fail "$name"; }
}
start_plx_server() {
  mkdir -p "$work/store"
  "$1/tools/plx-server/plx-server" --root "$work/store" --port 0 >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || fail "plx-server did not start: $(cat "$work/server.log")"
    sleep 0.05
  done
  base=$(sed -n 's/^listening on //p' "$work/server.out")
  [ -n "$base" ] || fail "plx-server did not say where it listens"
}

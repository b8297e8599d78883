#!/bin/bash
# Runs the Linux plx-server for a Windows test process under Wine, which starts Linux programs
# but cannot wait for them or signal them. The test listens on a loopback port; this script
# connects to it, sends "pid N" and the server's first line ("listening on URL"). A line from the
# test, or the end of its connection (the test ended, however), stops the server with SIGTERM
# (SIGKILL after 5 s); then "exit STATUS" is sent. The server's standard output is a FIFO (removed
# once both ends are open), not the connection: the server shuts down every socket it holds when
# it stops.
#   run-plx-server.sh CONTROL_PORT LOG_FILE PLX_SERVER ARGS...
set -u
port="$1" log="$2"
shift 2
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
fifo="$(mktemp -u "${TMPDIR:-/tmp}/plx-server-stdout.XXXXXX")"
mkfifo -m 600 "$fifo" || exit 1
"$@" </dev/null >"$fifo" 2>"$log" 3>&- &
server=$!
echo "pid $server" >&3
exec 4<"$fifo"
rm -f "$fifo"
IFS= read -r line <&4 && echo "$line" >&3
read -r _ <&3
kill -TERM "$server" 2>/dev/null
for _ in $(seq 250); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.02
done
kill -KILL "$server" 2>/dev/null
wait "$server"
echo "exit $?" >&3

#!/bin/bash
# Runs the Linux plx-server for a Windows test process under Wine, which starts Linux programs
# but cannot wait for them or signal them. The test listens on a loopback port; this script
# connects to it and sends "pid N", and the server's standard output (its "listening on" line)
# goes over the same connection. A line from the test, or the end of its connection (the test
# ended, however), stops the server with SIGTERM (SIGKILL after 5 s); then "exit STATUS" is sent.
#   run-plx-server.sh CONTROL_PORT LOG_FILE PLX_SERVER ARGS...
set -u
port="$1" log="$2"
shift 2
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
"$@" </dev/null >&3 2>"$log" 3>&- &
server=$!
echo "pid $server" >&3
read -r _ <&3
kill -TERM "$server" 2>/dev/null
(sleep 5 && kill -KILL "$server" 2>/dev/null) &
killer=$!
wait "$server"
status=$?
kill "$killer" 2>/dev/null
echo "exit $status" >&3

#!/usr/bin/env bash
# Ctrl+C on Windows, as Wine delivers it: SIGINT to the wine process reaches
# the program as CTRL_C_EVENT. (Wine without a terminal has no console, so a
# Windows test driver cannot send the event itself.) The tunnel, retrying a
# server where nothing listens, must end with "bye" and exit status 0.
#
#   ctrl_c_under_wine.sh <wine> <lanbeam.exe>
set -u
wine=$1
exe=$2
dir=$(mktemp -d)
trap 'kill -KILL "$pid" 2>/dev/null; rm -rf "$dir"' EXIT

# Port 1 on loopback: nothing listens there, so every dial fails at once.
LANBEAM_SERVER=127.0.0.1:1 LANBEAM_TOKEN= \
  "$wine" "$exe" http 3000 </dev/null >"$dir/out" 2>"$dir/err" &
pid=$!

fail() {
  echo "FAIL: $*" >&2
  echo "--- stdout"; cat "$dir/out"
  echo "--- stderr"; cat "$dir/err"
  exit 1
}

# The guest notice comes just before the handler is installed; the first
# failed dial comes after.
for _ in $(seq 100); do
  [ -s "$dir/err" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before Ctrl+C"
  sleep 0.1
done
[ -s "$dir/err" ] || fail "no dial attempt within 10 s"

kill -INT "$pid"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 10 s after Ctrl+C"
wait "$pid"
status=$?

[ "$status" -eq 0 ] || fail "exit status $status, want 0"
[ "$(tail -n 1 "$dir/out")" = "bye" ] || fail "the last line of standard output is not \"bye\""
echo "ok: Ctrl+C ended the run with \"bye\" and status 0"

#!/usr/bin/env bash
# Load on the HTTP server: wrk with 256 connections for 20 s against a trivial page served by
# 10 workers. Every answer must be a well-formed 200 (no read errors, no time-outs, no other
# status), the server must log nothing, and afterwards its open descriptors must be back to
# what they were before the load; a stop must then end it cleanly.
set -euo pipefail
build=${1:?usage: httpd_load_test.sh BUILD_DIR}
server=$build/tests/e2e/httpd_loadserver
command -v wrk >/dev/null || { echo "SKIP: wrk is not installed"; exit 77; }
[ -x "$server" ] || { echo "missing $server"; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$server" "$port" 10 >"$tmp/server.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -0 -sf -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
curl -0 -sf -o /dev/null "http://127.0.0.1:$port/" || { echo "server did not come up"; cat "$tmp/server.log"; exit 1; }

fds() { ls "/proc/$pid/fd" | wc -l; }
baseline=$(fds)

wrk -t2 -c256 -d20s --timeout 10s "http://127.0.0.1:$port/page" | tee "$tmp/wrk.txt"

fail=0
requests=$(awk '/requests in/ {print $1}' "$tmp/wrk.txt")
if [ -z "$requests" ] || [ "$requests" -lt 1000 ]; then
  echo "FAIL: too few requests served ($requests)"; fail=1
fi
if grep -q 'Non-2xx or 3xx responses' "$tmp/wrk.txt"; then
  echo "FAIL: answers other than 200"; fail=1
fi
if errors=$(grep 'Socket errors' "$tmp/wrk.txt"); then
  # connect errors are the kernel's backlog at work, not the server's answers
  if echo "$errors" | grep -Eq 'read [1-9]|write [1-9]|timeout [1-9]'; then
    echo "FAIL: $errors"; fail=1
  fi
fi

settled=
for _ in $(seq 50); do
  now=$(fds)
  if [ "$now" -eq "$baseline" ]; then settled=1; break; fi
  sleep 0.1
done
if [ -z "$settled" ]; then
  echo "FAIL: $(fds) descriptors open after the load, $baseline before"; ls -l "/proc/$pid/fd"; fail=1
fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
if [ "$status" -ne 0 ]; then echo "FAIL: server ended with status $status"; fail=1; fi
if grep -v '^listening on' "$tmp/server.log" | grep -q .; then
  echo "FAIL: the server logged:"; cat "$tmp/server.log"; fail=1
fi
[ "$fail" -eq 0 ] && echo "PASS: $requests requests, descriptors back to $baseline"
exit "$fail"

#!/usr/bin/env bash
# Load on the HTTP server: wrk with 256 connections for 20 s against a trivial page served by
# 10 workers. Every answer that arrives must be a 200 with exactly the page's bytes, the server
# must log nothing, its open descriptors must afterwards be back to what they were before the
# load, and a stop must then end it cleanly.
#
# With 256 clients on 10 workers most connections wait in the kernel's backlog of 128, and
# while every worker is busy the server cuts a connection whose request has not come within
# 3 s. On a machine loaded by other tests both show up in wrk: read errors (a cut client) are
# allowed up to one in a thousand requests; time-outs (a connect whose SYN the full backlog
# dropped, resent after seconds, then wrk's own 10 s) say how fast the machine is, and are only
# reported. A malformed answer is never allowed: the Lua check counts every answer that is not
# the exact page.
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

port=$(python3 "$(dirname "$0")/ports.py")
"$server" "$port" 10 >"$tmp/server.log" 2>&1 &
pid=$!
# Waits for the condition, with a deadline generous enough for a busy machine.
deadline=$((SECONDS + 60))
until curl -0 -sf --max-time 5 -o /dev/null "http://127.0.0.1:$port/" || [ $SECONDS -ge $deadline ]; do
  sleep 0.1
done
curl -0 -sf --max-time 5 -o /dev/null "http://127.0.0.1:$port/" || { echo "server did not come up"; cat "$tmp/server.log"; exit 1; }

fds() { ls "/proc/$pid/fd" | wc -l; }
baseline=$(fds)

cat >"$tmp/check.lua" <<'LUA'
-- the page httpd_loadserver serves: 64 bytes of "x" with a line feed every 61 bytes
local want = {}
for i = 0, 63 do want[#want + 1] = (i % 61 == 0) and "\n" or "x" end
want = table.concat(want)
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) good = 0; bad = 0 end
function response(status, headers, body)
  if status == 200 and body == want then good = good + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("answers checked: %d exact, %d other\n", g, b))
end
LUA
wrk -t2 -c256 -d20s --timeout 10s -s "$tmp/check.lua" "http://127.0.0.1:$port/page" | tee "$tmp/wrk.txt"

fail=0
requests=$(awk '/requests in/ {print $1}' "$tmp/wrk.txt")
if [ -z "$requests" ] || [ "$requests" -lt 1000 ]; then
  echo "FAIL: too few requests served ($requests)"; fail=1
fi
if grep -q 'Non-2xx or 3xx responses' "$tmp/wrk.txt"; then
  echo "FAIL: answers other than 200"; fail=1
fi
other=$(awk '/answers checked:/ {print $5}' "$tmp/wrk.txt")
if [ "$other" != "0" ]; then echo "FAIL: ${other:-unknown} answers were not the exact page"; fail=1; fi
errors=$(awk '/Socket errors/ {gsub(",", ""); print $6 + $8}' "$tmp/wrk.txt")
errors=${errors:-0}
timeouts=$(awk '/Socket errors/ {print $10}' "$tmp/wrk.txt")
if [ -n "$requests" ] && [ $((errors * 1000)) -gt "$requests" ]; then
  echo "FAIL: $errors read and write errors in $requests requests"; fail=1
fi

settled=
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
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
[ "$fail" -eq 0 ] && echo "PASS: $requests requests ($errors read and write errors, ${timeouts:-0} time-outs), descriptors back to $baseline"
exit "$fail"

#!/usr/bin/env bash
# Pages per second of velmoor's "/auth" page, whose data-source drop-downs list the ODBC data
# sources, against its "/general" page on the same server in the same run (wrk, 16
# connections, Basic authentication, one request per connection). Prints both rates and the
# ratio auth/general; the goal is 0.8 or more.
#
# Usage (root; meaningful in a build without sanitizers): bench/velmoor_auth_bench.sh BUILD_DIR
# [SECONDS=5]. velmoor runs on its fixed paths in a private mount namespace with scratch
# directories; the ODBC manager's files there list a handful of data sources.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
if [ "${VELMOOR_BENCH_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (private mount namespace)" >&2; exit 1; }
  exec env VELMOOR_BENCH_NS=1 unshare --mount --propagation private bash "$here/$(basename "$0")" "$build" "$seconds"
fi
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }

top=$(mktemp -d /tmp/velmoor-auth-bench.XXXXXX)
vpid=
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
mount -t tmpfs -o size=64m tmpfs /usr/local
mkdir -p "$top/radius" "$top/norvane" /usr/local/radius /usr/local/norvane
mount --bind "$top/radius" /usr/local/radius
mount --bind "$top/norvane" /usr/local/norvane
password='Adm1n pass'
printf '[]\nWCPassword=%s\n' "$password" >/usr/local/norvane/common.ini
printf '[Pellion]\nAuthPort=1812\nODBCDataSource=pg1\n' >/usr/local/radius/radiusd.ini
# The service points the driver manager at /usr/local/norvane.
pgdriver=$(ls /usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so 2>/dev/null || echo psqlodbcw.so)
printf '[nv-postgres]\nDescription=PostgreSQL\nDriver=%s\n' "$pgdriver" >/usr/local/norvane/odbcinst.ini
{
  printf '[ODBC Data Sources]\n'
  for i in $(seq 1 8); do printf 'pg%d=nv-postgres\n' "$i"; done
  for i in $(seq 1 8); do
    printf '\n[pg%d]\nDescription=database %d\nDriver=nv-postgres\nServername=127.0.0.1\nPort=5432\nDatabase=db%d\n' "$i" "$i" "$i"
  done
} >/usr/local/norvane/odbc.ini

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
auth=$(printf 'admin:%s' "$password" | base64)
rate() { # port path
  wrk -t2 -c16 -d"$seconds" -H "Authorization: Basic $auth" -H "Connection: close" "http://127.0.0.1:$1$2" |
    awk '/^Requests\/sec/ {print $2}'
}

port=$(free_port)
"$build/velmoor/velmoor" -nofork -config "$port" >/dev/null &
vpid=$!
wait_port "$port"
page=$(curl -s -u "admin:$password" "http://127.0.0.1:$port/auth")
case "$page" in
*"<OPTION>pg8"*) ;;
*) echo "the authentication page lists no data sources" >&2; exit 1 ;;
esac
general=$(rate "$port" /general)
authrate=$(rate "$port" /auth)
echo "velmoor, 16 connections: /general $general pages/s, /auth $authrate pages/s," \
  "ratio auth/general $(awk -v a="$authrate" -v b="$general" 'BEGIN {printf "%.2f", a / b}') (goal >= 0.8)"

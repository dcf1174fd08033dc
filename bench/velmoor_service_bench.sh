#!/usr/bin/env bash
# Idle memory of the two programs and pages per second of velmoor's "/general" page with Basic
# authentication (wrk -c 5), on a small and on a 1 MB radiusd.ini, each beside nginx in the same
# run: nginx's idle memory (master and one worker), and nginx serving the very same page as a
# file behind Basic authentication. Prints the values and the ratios.
#
# Usage (root; meaningful in a build without sanitizers): bench/velmoor_service_bench.sh BUILD_DIR
# velmoor runs on its fixed paths in a private mount namespace with scratch directories.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ "${VELMOOR_BENCH_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (private mount namespace)" >&2; exit 1; }
  exec env VELMOOR_BENCH_NS=1 unshare --mount --propagation private bash "$here/$(basename "$0")" "$build"
fi
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }
nginx_bin=/usr/sbin/nginx
[ -x "$nginx_bin" ] || { echo "needs nginx" >&2; exit 1; }

top=$(mktemp -d /tmp/velmoor-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
mount -t tmpfs -o size=64m tmpfs /usr/local
mkdir -p "$top/radius" "$top/norvane" "$top/www" /usr/local/radius /usr/local/norvane
mount --bind "$top/radius" /usr/local/radius
mount --bind "$top/norvane" /usr/local/norvane
password='Adm1n pass'
printf '[]\nWCPassword=%s\n' "$password" >/usr/local/norvane/common.ini
auth=$(printf 'admin:%s' "$password" | base64)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { local t=0; for p in "$@"; do t=$((t + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
rate() { # port path
  wrk -t1 -c5 -d5 -H "Authorization: Basic $auth" -H "Connection: close" "http://127.0.0.1:$1$2" |
    awk '/^Requests\/sec/ {print $2}'
}

# nginx: one worker, the page as a file, the same credentials.
nport=$(free_port)
printf 'admin:%s\n' "$(openssl passwd -apr1 "$password")" >"$top/htpasswd"
cat >"$top/nginx.conf" <<EOF
daemon off; worker_processes 1; pid $top/nginx.pid; error_log $top/error.log;
events { worker_connections 256; }
http { access_log off; keepalive_timeout 0;
  server { listen 127.0.0.1:$nport; root $top/www; default_type text/html;
    auth_basic "bench"; auth_basic_user_file $top/htpasswd; } }
EOF
"$nginx_bin" -p "$top" -c "$top/nginx.conf" &
pids+=($!)
wait_port "$nport"
sleep 1
nginx_pids=$(pgrep -P "${pids[0]}" | tr '\n' ' ')
nginx_rss=$(rss_kb "${pids[0]}" $nginx_pids)

big=$(python3 -c 'print("[Pellion]\n" + "".join("Filler%06d=%s\n" % (i, "x" * 90) for i in range(10500)), end="")')
for size in small 1MB; do
  if [ "$size" = small ]; then printf '[Pellion]\nAuthPort=1812\n' >/usr/local/radius/radiusd.ini
  else printf '%s' "$big" >/usr/local/radius/radiusd.ini; fi
  vport=$(free_port)
  "$build/velmoor/velmoor" -nofork -config "$vport" >/dev/null &
  vpid=$!
  pids+=($vpid)
  wait_port "$vport"
  curl -s -u "admin:$password" "http://127.0.0.1:$vport/general" >"$top/www/general"
  sleep 2
  vrss=$(rss_kb "$vpid")
  vrate=$(rate "$vport" /general)
  nrate=$(rate "$nport" /general)
  echo "radiusd.ini $size ($(stat -c %s /usr/local/radius/radiusd.ini) bytes): /general pages/s velmoor $vrate, nginx $nrate, ratio velmoor/nginx $(awk -v a="$vrate" -v b="$nrate" 'BEGIN {printf "%.3f", a / b}')"
  echo "  idle RSS velmoor ${vrss} kB, nginx ${nginx_rss} kB, ratio $(awk -v a="$vrss" -v b="$nginx_rss" 'BEGIN {printf "%.2f", a / b}')"
  kill "$vpid"
  wait "$vpid" 2>/dev/null || true
done

if [ -x "$build/tarvix/tarvix" ]; then
  tdir="$top/tarvix"
  mkdir -p "$tdir"
  tport=$(free_port)
  (cd "$tdir" && "$build/tarvix/tarvix" -nofork -config "$tport" >/dev/null 2>&1) &
  tpid=$!
  pids+=($tpid)
  sleep 3
  trss=$(rss_kb "$tpid")
  echo "idle RSS tarvix ${trss} kB, nginx ${nginx_rss} kB, ratio $(awk -v a="$trss" -v b="$nginx_rss" 'BEGIN {printf "%.2f", a / b}')"
else
  echo "tarvix is not built in $build: its idle RSS is not measured"
fi

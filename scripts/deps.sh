#!/usr/bin/env bash
# Installs (Debian 12, as root) what a set needs; skips what is installed.
#   bash scripts/deps.sh run  [PACKAGE...]   building and running the programs (scripts/run.sh)
#   bash scripts/deps.sh test [PACKAGE...]   that and what the tests add (scripts/test.sh)
# Further arguments are packages wanted besides (the benchmarks' anchors, say).
set -euo pipefail

# Building and running: the compiler and build tools and the libraries' headers, which bring the
# libraries (unixodbc-dev brings the ODBC driver manager velmoor loads the drivers through).
run_pkgs=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libldap2-dev libpcap-dev unixodbc-dev libcrypt-dev
)
# What the tests add: the test and benchmark libraries, clang for the fuzz targets, clang-format
# for the house-style check, and the real peers and tools the end-to-end tests start on loopback
# (unixodbc is the ODBC tools package: isql, which a test uses).
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format unixodbc
  python3 curl openssl coreutils tzdata iproute2 util-linux procps
  chromium chromium-driver python3-selenium wrk
  freeradius freeradius-utils tshark python3-pyrad python3-aiosmtpd
  postgresql odbc-postgresql mariadb-server mariadb-client odbc-mariadb
  slapd ldap-utils
)

case "${1:-}" in
  run) pkgs=("${run_pkgs[@]}") ;;
  test) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}") ;;
  *)
    echo "usage: deps.sh run|test [PACKAGE...]" >&2
    exit 2
    ;;
esac
shift
if [ "$#" -gt 0 ]; then pkgs+=("$@"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Installs (Debian 12, as root) what the build and the tests need; skips what is installed.
set -euo pipefail

pkgs=(
  # build
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libssl-dev libldap2-dev libpcap-dev unixodbc-dev libcrypt-dev
  # test tools and peers
  python3 curl openssl coreutils tzdata iproute2 util-linux procps
  chromium chromium-driver python3-selenium wrk
  freeradius freeradius-utils tshark python3-pyrad python3-aiosmtpd
  postgresql odbc-postgresql mariadb-server mariadb-client odbc-mariadb unixodbc
  slapd ldap-utils
)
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

#!/usr/bin/env bash
# The test-client flavour must never pull in OpenSSL; the administration flavour does.
set -euo pipefail
build="$1"
client="$build/tests/e2e/watchdog_service_client"
admin="$build/tests/e2e/watchdog_service_admin"
for f in "$client" "$admin"; do
  [ -x "$f" ] || { echo "missing $f"; exit 1; }
done
# ldd's output is taken whole first: grep -q ending the pipe early would fail it under pipefail.
client_libs=$(ldd "$client")
admin_libs=$(ldd "$admin")
if grep -E 'libssl|libcrypto' <<<"$client_libs"; then
  echo "FAIL: the test-client flavour links OpenSSL"
  exit 1
fi
if ! grep -q libssl <<<"$admin_libs"; then
  echo "FAIL: the administration flavour does not link libssl"
  exit 1
fi
for prog in tarvix/tarvix radclient/radclient_tests; do
  if [ -x "$build/$prog" ] && grep -E 'libssl|libcrypto' <<<"$(ldd "$build/$prog")"; then
    echo "FAIL: $prog links OpenSSL"
    exit 1
  fi
done
echo "flavours link as intended"

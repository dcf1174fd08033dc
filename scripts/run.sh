#!/usr/bin/env bash
# Builds (release) and runs one program: scripts/run.sh tarvix|velmoor [arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
prog="${1:-tarvix}"
shift || true
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin="build/release/$prog/$prog"
if [ ! -x "$bin" ]; then
  echo "unknown program $prog: tarvix or velmoor" >&2
  exit 2
fi
# The programs keep their settings on fixed paths; a fresh machine has neither directory yet.
mkdir -p /usr/local/radius /usr/local/norvane
exec "$bin" "$@"

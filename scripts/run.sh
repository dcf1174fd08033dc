#!/usr/bin/env bash
# Builds (release) and runs one program: scripts/run.sh tarvix|velmoor [arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
prog="${1:-tarvix}"
shift || true
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin="build/release/$prog/$prog"
if [ ! -x "$bin" ]; then
  echo "$prog is not built yet; everything that exists was built in build/release." >&2
  exit 0
fi
exec "$bin" "$@"

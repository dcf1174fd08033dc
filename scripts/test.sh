#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests under ASan+UBSan and
# again in the release flavour (a test that only holds under a sanitizer must not land), the
# threaded tests under TSan, and each fuzz target over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's own interpreter and tools first: the tests use Debian's Python packages (selenium,
# aiosmtpd, pyrad), which another python3 earlier on PATH would not see.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
bash scripts/deps.sh
jobs=$(nproc)
# The sanitizer builds: -O1 (what the sanitizers are made for) and line tables only, for reports
# with file and line; -O2 with full debug information took twice as long to compile.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

echo "== ASan+UBSan build"
cmake -S . -B build/asan -G Ninja -DSANITIZE=address,undefined "${sanitized[@]}" >/dev/null
cmake --build build/asan -j "$jobs"

echo "== Release build (RelWithDebInfo, no sanitizer; the benchmarks are built here so they keep compiling)"
# Release optimisation; line tables only, as in the sanitizer builds.
cmake -S . -B build/release-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE= -DBUILD_BENCH=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build/release-tests -j "$jobs"

echo "== TSan build"
# Only the test programs that hold threaded suites (a suite named *Threaded*): TSan runs
# nothing else, and the rest of the tree would double this build's time.
tsan_targets=$(grep -lE '^(TEST|TEST_F|TEST_P|TYPED_TEST)\([A-Za-z]*Threaded' */*_test.cpp tests/e2e/*_test.cpp |
  sed -E 's#^tests/e2e/.*#e2e_tests#; s#^([a-z]+)/.*_admin_test\.cpp$#\1_admin_tests#; s#^([a-z]+)/.*_test\.cpp$#\1_tests#' |
  sort -u)
cmake -S . -B build/tsan -G Ninja -DSANITIZE=thread "${sanitized[@]}" >/dev/null
# shellcheck disable=SC2086 # one target a word
cmake --build build/tsan -j "$jobs" --target $tsan_targets

echo "== Fuzz build (clang)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DBUILD_FUZZ=ON -DBUILD_TESTS=OFF \
  -DSANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

echo "== Fuzz targets over their seed corpora"
for f in build/fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  n=$(basename "$f")
  corpus="fuzz/corpus/$n"
  mkdir -p "$corpus"
  "$f" -runs=0 "$corpus" >/dev/null 2>"build/fuzz/$n.log" || { cat "build/fuzz/$n.log"; exit 1; }
  echo "$n: corpus clean"
done

echo "== Threaded tests under TSan"
# ASLR off: TSan's shadow layout of this toolchain does not fit every randomised mapping.
setarch -R ctest --test-dir build/tsan -R 'Threaded' -j "$jobs" --output-on-failure --no-tests=ignore

echo "== All tests under ASan+UBSan"
ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== All tests in the release build"
ctest --test-dir build/release-tests -j "$jobs" --output-on-failure

#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests under ASan+UBSan and
# again in the release flavour (a test that only holds under a sanitizer must not land), the
# threaded tests under TSan, and each fuzz target over its seed corpus.
#
# The test runs spend much of their time waiting on peers (servers starting, time-outs), so each
# runs beside the next build instead of after it: the ASan+UBSan tests beside the release build,
# the release tests beside the TSan and fuzz builds. A run beside a build writes to a log that is
# shown under its heading when it ends; a failing run fails the script there. The work beside a
# test run yields the processor to it (nice), so the tests keep the timing they have alone and
# the compiler takes the time they spend waiting.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's own interpreter and tools first: the tests use Debian's Python packages (selenium,
# aiosmtpd, pyrad), which another python3 earlier on PATH would not see.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
bash scripts/deps.sh
jobs=$(nproc)
# Much of a test run is waiting (peers starting, time-outs running out), so it runs more tests
# than there are processors; the tests hold on a busy machine.
test_jobs=$((jobs + 2))
# The sanitizer builds: -O1 (what the sanitizers are made for) and line tables only, for reports
# with file and line; -O2 with full debug information took twice as long to compile.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# The tests' own code unoptimised: most of a sanitizer build, and half its compile time at -O0.
sanitized_tests=(-DTEST_CODE_OPTIONS=-O0)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

# One test run at a time goes on in the background; "${yield[@]}" starts the work beside it.
yield=(nice -n 10)
beside_pid=
beside_title=
beside_log=
run_beside() { # TITLE LOG COMMAND...
  beside_title=$1
  beside_log=$2
  shift 2
  "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
}
finish_beside() {
  local rc=0
  wait "$beside_pid" || rc=$?
  beside_pid=
  echo "== $beside_title"
  cat "$beside_log"
  if [ "$rc" -ne 0 ]; then
    echo "$beside_title: failed (exit $rc)" >&2
    exit "$rc"
  fi
}
trap '[ -z "$beside_pid" ] || kill "$beside_pid" 2>/dev/null || true' EXIT

# ctest -j starts the costliest tests first. A fresh build directory has no times of its own, so
# the later runs go by those the ASan+UBSan run measured (the same tests, in proportion).
take_test_times() { # FROM_BUILD TO_BUILD
  local from="$1/Testing/Temporary/CTestCostData.txt" to="$2/Testing/Temporary"
  if [ -f "$from" ] && [ ! -f "$to/CTestCostData.txt" ]; then
    mkdir -p "$to"
    cp "$from" "$to/"
  fi
}

echo "== ASan+UBSan build"
cmake -S . -B build/asan -G Ninja -DSANITIZE=address,undefined "${sanitized[@]}" "${sanitized_tests[@]}" >/dev/null
cmake --build build/asan -j "$jobs"

mkdir -p build/logs
run_beside "All tests under ASan+UBSan" build/logs/asan-tests.log \
  ctest --test-dir build/asan -j "$test_jobs" --output-on-failure

echo "== Release build (RelWithDebInfo, no sanitizer; the benchmarks are built here so they keep compiling)"
echo "   (the ASan+UBSan tests run beside it)"
# Release optimisation; line tables only, as in the sanitizer builds.
# The tests' own code at -O1: -O2 adds a quarter to its compile time and nothing to what it checks.
cmake -S . -B build/release-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE= -DBUILD_BENCH=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DTEST_CODE_OPTIONS=-O1 >/dev/null
"${yield[@]}" cmake --build build/release-tests -j "$jobs"

finish_beside
take_test_times build/asan build/release-tests
run_beside "All tests in the release build" build/logs/release-tests.log \
  ctest --test-dir build/release-tests -j "$test_jobs" --output-on-failure

echo "== TSan build (the release tests run beside it)"
# Only the test programs that hold threaded suites (a suite named *Threaded*), each made of the
# test files that hold one (cmake/subsystems.cmake): TSan runs nothing else.
tsan_targets=$(grep -lE '^(TEST|TEST_F|TEST_P|TYPED_TEST)\([A-Za-z]*Threaded' */*_test.cpp tests/e2e/*_test.cpp |
  sed -E 's#^tests/e2e/.*#e2e_tests#; s#^([a-z]+)/.*_admin_test\.cpp$#\1_admin_tests#; s#^([a-z]+)/.*_test\.cpp$#\1_tests#' |
  sort -u)
cmake -S . -B build/tsan -G Ninja -DSANITIZE=thread "${sanitized[@]}" "${sanitized_tests[@]}" >/dev/null
# shellcheck disable=SC2086 # one target a word
"${yield[@]}" cmake --build build/tsan -j "$jobs" --target $tsan_targets

echo "== Fuzz build (clang; the release tests run beside it)"
# The fuzz targets and what they link; the programs themselves are built in the other flavours.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DBUILD_FUZZ=ON -DBUILD_TESTS=OFF \
  -DSANITIZE=address,undefined "${sanitized[@]}" >/dev/null
"${yield[@]}" cmake --build build/fuzz -j "$jobs" --target fuzz_targets

echo "== Fuzz targets over their seed corpora"
for f in build/fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  n=$(basename "$f")
  corpus="fuzz/corpus/$n"
  mkdir -p "$corpus"
  "${yield[@]}" "$f" -runs=0 "$corpus" >/dev/null 2>"build/fuzz/$n.log" || { cat "build/fuzz/$n.log"; exit 1; }
  echo "$n: corpus clean"
done

finish_beside

echo "== Threaded tests under TSan"
take_test_times build/asan build/tsan
# ASLR off: TSan's shadow layout of this toolchain does not fit every randomised mapping.
setarch -R ctest --test-dir build/tsan -R 'Threaded' -j "$jobs" --output-on-failure --no-tests=ignore

#!/usr/bin/env bash
# shellcheck disable=SC2317 # the build steps are functions called through build_phase
# Builds everything and runs every test: the unit and end-to-end tests under ASan+UBSan and
# again in the release flavour (a test that only holds under a sanitizer must not land), the
# threaded tests under TSan, and each fuzz target over its seed corpus.
#
# The test runs spend much of their time waiting on peers (servers starting, time-outs), so each
# runs beside the next build instead of after it: the ASan+UBSan tests beside the release build,
# the release tests beside the TSan and fuzz builds. A run beside a build writes to a log that is
# shown under its heading when it ends. The work beside a test run yields the processor to it
# (nice), so the tests keep the timing they have alone and the compiler takes the time they spend
# waiting.
#
# Every phase runs, whatever an earlier one did: one flaky test must not hide whether the other
# flavours pass. A phase whose build failed is not run and counts as failed; phases that need
# nothing from it go on. At the end one table of the phases, then the line
# "Total: N passed, N failed, N skipped" (CI reads it); the script fails if any phase failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's own interpreter and tools first: the tests use Debian's Python packages (selenium,
# aiosmtpd, pyrad), which another python3 earlier on PATH would not see.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
bash scripts/deps.sh test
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

# The phase table: one row a phase, in the order they ended.
rows=()
any_failed=0
total_passed=0
total_failed=0
total_skipped=0
record() { # PHASE RESULT PASSED FAILED SKIPPED SECONDS ("-" where a build has no tests)
  rows+=("$(printf '%-38s %-7s %7s %7s %8s %7ss' "$@")")
  [ "$2" = ok ] || any_failed=1
  [ "$3" = - ] || total_passed=$((total_passed + $3))
  [ "$4" = - ] || total_failed=$((total_failed + $4))
  [ "$5" = - ] || total_skipped=$((total_skipped + $5))
}
result_of() { [ "$1" -eq 0 ] && echo ok || echo FAILED; }

build_phase() { # PHASE COMMAND... ; the command's status is the phase's
  local phase=$1 start=$SECONDS rc=0
  shift
  echo "== $phase"
  "$@" || rc=$?
  record "$phase" "$(result_of "$rc")" - - - $((SECONDS - start))
  return "$rc"
}

# ctest writes a JUnit report; its counts go in the table: passed, failed, skipped.
junit_counts() { # FILE
  python3 -c '
import sys, xml.etree.ElementTree as ET
s = ET.parse(sys.argv[1]).getroot()
n = lambda k: int(s.get(k, "0"))
skipped = n("skipped") + n("disabled")
print(n("tests") - n("failures") - skipped, n("failures"), skipped)' "$1" 2>/dev/null || echo "- - -"
}

# One test run at a time goes on in the background; "${yield[@]}" starts the work beside it.
yield=(nice -n 10)
beside_pid=
beside_title=
beside_log=
beside_start=0
run_beside() { # TITLE LOG COMMAND... (a ctest command; its JUnit report goes beside LOG)
  beside_title=$1
  beside_log=$2
  shift 2
  rm -f "$beside_log.xml"
  beside_start=$SECONDS
  (trap 'kill "$child" 2>/dev/null' TERM
    "$@" --output-junit "$PWD/$beside_log.xml" >"$beside_log" 2>&1 &
    child=$!
    rc=0
    wait "$child" || rc=$?
    echo $((SECONDS - beside_start)) >"$beside_log.secs"
    exit "$rc") &
  beside_pid=$!
}
finish_beside() {
  local rc=0 counts
  wait "$beside_pid" || rc=$?
  beside_pid=
  echo "== $beside_title"
  cat "$beside_log"
  counts=$(junit_counts "$beside_log.xml")
  # shellcheck disable=SC2086 # three counts
  set -- $counts
  if [ "$rc" -ne 0 ] || [ "$1" = - ] || [ "$2" != 0 ]; then
    echo "$beside_title: failed (exit $rc)" >&2
    rc=1
  fi
  record "$beside_title" "$(result_of "$rc")" "$1" "$2" "$3" "$(cat "$beside_log.secs" 2>/dev/null || echo '?')"
}
not_run() { # TITLE (its build failed)
  echo "== $1: not run, its build failed"
  record "$1" FAILED - - - 0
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

asan_build() {
  cmake -S . -B build/asan -G Ninja -DSANITIZE=address,undefined "${sanitized[@]}" "${sanitized_tests[@]}" \
    >/dev/null && cmake --build build/asan -j "$jobs"
}
# Release optimisation; line tables only, as in the sanitizer builds.
# The tests' own code at -O1: -O2 adds a quarter to its compile time and nothing to what it checks.
release_build() {
  cmake -S . -B build/release-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE= -DBUILD_BENCH=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DTEST_CODE_OPTIONS=-O1 >/dev/null && "${yield[@]}" cmake --build build/release-tests -j "$jobs"
}
# Only the test programs that hold threaded suites (a suite named *Threaded*), each made of the
# test files that hold one (cmake/subsystems.cmake): TSan runs nothing else.
tsan_build() {
  local targets
  targets=$(grep -lE '^(TEST|TEST_F|TEST_P|TYPED_TEST)\([A-Za-z]*Threaded' */*_test.cpp tests/e2e/*_test.cpp |
    sed -E 's#^tests/e2e/.*#e2e_tests#; s#^([a-z]+)/.*_admin_test\.cpp$#\1_admin_tests#; s#^([a-z]+)/.*_test\.cpp$#\1_tests#' |
    sort -u)
  # shellcheck disable=SC2086 # one target a word
  cmake -S . -B build/tsan -G Ninja -DSANITIZE=thread "${sanitized[@]}" "${sanitized_tests[@]}" >/dev/null &&
    "${yield[@]}" cmake --build build/tsan -j "$jobs" --target $targets
}
# The fuzz targets and what they link; the programs themselves are built in the other flavours.
fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DBUILD_FUZZ=ON -DBUILD_TESTS=OFF \
    -DSANITIZE=address,undefined "${sanitized[@]}" >/dev/null &&
    "${yield[@]}" cmake --build build/fuzz -j "$jobs" --target fuzz_targets
}
fuzz_corpora() {
  local title="Fuzz targets over their seed corpora" start=$SECONDS passed=0 failed=0 f n corpus
  echo "== $title"
  for f in build/fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    n=$(basename "$f")
    corpus="fuzz/corpus/$n"
    mkdir -p "$corpus"
    if "${yield[@]}" "$f" -runs=0 "$corpus" >/dev/null 2>"build/fuzz/$n.log"; then
      echo "$n: corpus clean"
      passed=$((passed + 1))
    else
      cat "build/fuzz/$n.log"
      echo "$n: FAILED" >&2
      failed=$((failed + 1))
    fi
  done
  record "$title" "$(result_of "$failed")" "$passed" "$failed" 0 $((SECONDS - start))
}

# The house style: every tracked C and C++ file as the repository's .clang-format writes it.
style_check() {
  git ls-files -z '*.cpp' '*.h' '*.cc' '*.c' | xargs -0 clang-format --dry-run -Werror
}

mkdir -p build/logs
build_phase "House style (clang-format)" style_check || true
asan_ok=0
build_phase "ASan+UBSan build" asan_build && asan_ok=1
if [ "$asan_ok" = 1 ]; then
  run_beside "All tests under ASan+UBSan" build/logs/asan-tests.log \
    ctest --test-dir build/asan -j "$test_jobs" --output-on-failure
fi

release_ok=0
build_phase "Release build (and benchmarks)" release_build && release_ok=1
echo "   (the ASan+UBSan tests ran beside it)"
if [ "$asan_ok" = 1 ]; then finish_beside; else not_run "All tests under ASan+UBSan"; fi
if [ "$release_ok" = 1 ]; then
  take_test_times build/asan build/release-tests
  run_beside "All tests in the release build" build/logs/release-tests.log \
    ctest --test-dir build/release-tests -j "$test_jobs" --output-on-failure
fi

tsan_ok=0
build_phase "TSan build (threaded tests)" tsan_build && tsan_ok=1
fuzz_ok=0
build_phase "Fuzz build (clang)" fuzz_build && fuzz_ok=1
if [ "$fuzz_ok" = 1 ]; then fuzz_corpora; else not_run "Fuzz targets over their seed corpora"; fi
if [ "$release_ok" = 1 ]; then finish_beside; else not_run "All tests in the release build"; fi

if [ "$tsan_ok" = 1 ]; then
  take_test_times build/asan build/tsan
  # ASLR off: TSan's shadow layout of this toolchain does not fit every randomised mapping.
  run_beside "Threaded tests under TSan" build/logs/tsan-tests.log \
    setarch -R ctest --test-dir build/tsan -R 'Threaded' -j "$jobs" --output-on-failure --no-tests=ignore
  finish_beside
else
  not_run "Threaded tests under TSan"
fi

echo
printf '%-38s %-7s %7s %7s %8s %8s\n' Phase Result Passed Failed Skipped Time
printf '%s\n' "${rows[@]}"
echo
echo "Total: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$any_failed"

#!/usr/bin/env bash
# Builds Kestrion with warnings as errors and runs every test, then builds and
# runs them all again under AddressSanitizer and UndefinedBehaviorSanitizer.
# On CI (CI=true) each fuzz harness also runs for a minute.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

# Builds in the given folder with the given extra options and runs every test.
build_and_test() {
    local build="$1"
    shift
    # Explicit returns: a caller testing this function's status turns "set -e" off inside it.
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKESTRION_WERROR=ON "$@" >/dev/null || return
    cmake --build "$build" --parallel "$(nproc)" || return
    local result=0
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" | tee "$build/ctest-summary.log" || result=$?
    [ "$result" -eq 0 ] || return "$result"
    # ctest closes with "... tests failed out of N"; only a run with none failed gets here.
    local count
    count="$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$build/ctest-summary.log" | tail -n 1)"
    passed=$((passed + count))
}
passed=0

build_and_test "$root/build-tests"

# Every report stops its process and is written to a file here, so a report
# from a child process that a test does not look at still fails the run.
asan="$root/build-asan"
reports="$asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1:detect_stack_use_after_return=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
status=0
build_and_test "$asan" -DKESTRION_SANITIZE=ON || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/*
    echo "Sanitizer reports above, kept in $reports" >&2
    exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

if [ "${CI:-}" = true ]; then
    "$root/scripts/fuzz.sh" 60
fi

echo "tests: $passed passed, 0 failed"

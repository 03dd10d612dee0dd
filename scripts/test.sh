#!/usr/bin/env bash
# Builds Kestrion with warnings as errors and runs every test, then builds and
# runs them all again under AddressSanitizer and UndefinedBehaviorSanitizer.
# On CI (CI=true) each fuzz harness also runs for a minute.
# Each stage prints one line; its full output is kept in a log file in the build
# folder and printed when the stage fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/stages.sh"

stage "Installing dependencies" "$root/build-tests/install-deps.log" "$root/scripts/install-deps.sh"

count_lines() {
    if [ -z "$1" ]; then echo 0; else printf '%s\n' "$1" | wc -l; fi
}

# Adds what the ctest run of build folder $2, whose output is in $1, counted:
# its tests less the skipped ones to $passed; each test ctest skipped and each
# QtTest case skipped inside a test that ran to $skipped, and lists them. Only
# a run with none failed gets here, so its output ends "... tests failed out of N".
count_tests() {
    local log="$1" results="$2/Testing/Temporary/LastTest.log"
    local total whole cases=""
    total="$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)"
    # ctest lists each test it skipped as "  7 - NAME (Skipped)".
    whole="$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1 (the whole test)/p' "$log")"
    # QtTest writes "SKIP   : Class::case() why" for each skipped case, with CR LF under Wine.
    if [ -f "$results" ]; then
        cases="$(sed -n 's/^SKIP   : //p' "$results" | tr -d '\r')"
    fi
    passed=$((passed + total - $(count_lines "$whole")))
    skipped=$((skipped + $(count_lines "$whole") + $(count_lines "$cases")))
    printf '%s\n' "$whole" "$cases" | sed '/^$/d; s/^/    skipped: /'
}
passed=0
skipped=0

# Builds in the given folder with the given extra options and runs every test,
# adding its counts.
build_and_test() {
    local name="$1" build="$2"
    shift 2
    # Explicit returns: a caller testing this function's status turns "set -e" off inside it.
    stage "$name: configuring" "$build/configure.log" \
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKESTRION_WERROR=ON "$@" || return
    stage "$name: building" "$build/build.log" cmake --build "$build" --parallel "$(nproc)" || return
    stage "$name: testing" "$build/ctest.log" \
        ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" || return
    grep -E '^[0-9]+% tests passed' "$build/ctest.log" | sed 's/^/    /'
    count_tests "$build/ctest.log" "$build"
}

normal_pass() {
    build_and_test "normal pass" "$root/build-tests"
}

# Every report stops its process and is written to a file here, so a report
# from a child process that a test does not look at still fails the run.
sanitizer_pass() {
    local asan="$root/build-asan"
    local reports="$asan/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    local status=0
    ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
        build_and_test "sanitizer pass" "$asan" -DKESTRION_SANITIZE=ON || status=$?
    if [ -n "$(ls -A "$reports")" ]; then
        cat "$reports"/*
        echo "Sanitizer reports above, kept in $reports" >&2
        return 1
    fi
    return "$status"
}

# Cross-built for Windows, its tests run under Wine (scripts/windows.sh).
windows_pass() {
    local log="$root/build-windows/windows-pass.log"
    stage "Windows pass: cross-building, testing under Wine, packing the ZIP" "$log" "$root/scripts/windows.sh" || return
    grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | sed 's/^/    /'
    count_tests "$log" "$root/build-windows"
}

fuzz_pass() {
    stage "fuzzing each harness for a minute" "$root/build-fuzz/fuzz-run.log" "$root/scripts/fuzz.sh" 60
}

passes=(normal_pass sanitizer_pass)
cached_toolchain="${KESTRION_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrion}/kestrion-mingw-toolchain.tar.xz"
if [ -n "${KESTRION_MINGW_TOOLCHAIN:-}" ] || [ -f "$cached_toolchain" ]; then
    passes+=(windows_pass)
else
    echo "Windows pass skipped: set KESTRION_MINGW_TOOLCHAIN, or run scripts/windows.sh once to build and cache a toolchain"
fi
if [ "${CI:-}" = true ]; then
    passes+=(fuzz_pass)
fi
for pass in "${passes[@]}"; do
    "$pass"
done

echo "tests: $passed passed, 0 failed, $skipped skipped"

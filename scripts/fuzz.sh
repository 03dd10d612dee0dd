#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and libFuzzer and runs each one for a
# bounded time: the first argument in seconds, 60 by default. The committed
# seed corpus is only read; new inputs go to build-fuzz/corpus and a failing
# input to build-fuzz/artifacts, whose path the failure names.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
seconds="${1:-60}"

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRION_WERROR=ON -DKESTRION_FUZZ=ON >/dev/null

harnesses=()
for seeds in "$root"/fuzz/corpus/*/; do
    harnesses+=("$(basename "$seeds")")
done
cmake --build "$build" --parallel "$(nproc)" --target "${harnesses[@]}"

export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
export ASAN_OPTIONS="detect_leaks=1:print_stacktrace=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer

for name in "${harnesses[@]}"; do
    mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
    log="$build/$name.log"
    echo "Fuzzing $name for ${seconds}s"
    # A single input that runs over 20 s is a hang and counts as a failure.
    if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name/" "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "$name failed; the input is in $build/artifacts/$name/, the whole log in $log" >&2
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" | sed 's/^/  /'
done

#!/usr/bin/env bash
# Builds the benchmarks with optimisation and prints their tables.
#   ./scripts/bench.sh                  every benchmark
#   ./scripts/bench.sh refresh [LOG...] refresh ticks on worker logs next to their floor: "lines:MB" of 100-byte
#                                       lines, "line:MILLION" characters in one line, "empty:MB", "short:MB" of
#                                       2-byte lines, "growing", "swapped" (default: all of bench_refresh.cpp's)
#   ./scripts/bench.sh readers          the status file, the counter labels and an event answer at and
#                                       beyond their limits
#   ./scripts/bench.sh sync             a synchronisation of a large cached event and of 500 selfies
#   ./scripts/bench.sh selfies          500 selfies over HTTPS next to the curl command line and a floor
#                                       (makes a private mount namespace: run as root or with user namespaces)
#   ./scripts/bench.sh matcher [PART...] the face matcher: accuracy, throughput, embedding (default all three)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

which="${1:-all}"
[ $# -gt 0 ] && shift
case "$which" in
    all) targets=(bench_refresh bench_readers bench_sync bench_selfies bench_matcher) ;;
    refresh|readers|sync|selfies|matcher) targets=("bench_$which") ;;
    *) echo "usage: $0 [refresh [MB...] | readers | sync | selfies | matcher [accuracy|throughput|embedding...]]" >&2; exit 2 ;;
esac

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTRION_STAND_INS=ON -DKESTRION_BENCHMARKS=ON -DKESTRION_WERROR=ON >/dev/null
# The matcher's benchmark is Python on the worker's interpreter; it needs the converted networks.
build_targets=("${targets[@]/bench_matcher/face_matcher_models}")
cmake --build "$build" --target "${build_targets[@]}" --parallel "$(nproc)"
for target in "${targets[@]}"; do
    if [ "$target" = bench_matcher ]; then
        PYTHONDONTWRITEBYTECODE=1 "$("$root/scripts/worker-python.sh")" "$root/bench/bench_matcher.py" "$@"
    else
        QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/$target" "$@"
    fi
done

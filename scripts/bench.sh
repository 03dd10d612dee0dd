#!/usr/bin/env bash
# Builds the benchmarks with optimisation and prints their tables.
#   ./scripts/bench.sh                  every benchmark
#   ./scripts/bench.sh refresh [SIZE...] one refresh tick on worker logs of these sizes: MB of lines, or
#                                       "5L" for one line of 5 MB, "line68" for a bare view given one line
#                                       of 68 million units (default 1 10 50 200)
#   ./scripts/bench.sh sync             a synchronisation of a large cached event and of 500 selfies
#   ./scripts/bench.sh selfies          500 selfies over HTTPS next to the curl command line and a floor
#                                       (makes a private mount namespace: run as root or with user namespaces)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

which="${1:-all}"
[ $# -gt 0 ] && shift
case "$which" in
    all) targets=(bench_refresh bench_sync bench_selfies) ;;
    refresh|sync|selfies) targets=("bench_$which") ;;
    *) echo "usage: $0 [refresh [MB...] | sync | selfies]" >&2; exit 2 ;;
esac

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTRION_BENCHMARKS=ON -DKESTRION_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}" --parallel "$(nproc)"
for target in "${targets[@]}"; do
    QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/$target" "$@"
done

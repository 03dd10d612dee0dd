#!/usr/bin/env bash
# Builds the synchronisation benchmark with optimisation and prints its table.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTRION_WERROR=ON >/dev/null
cmake --build "$build" --target bench_sync --parallel "$(nproc)"
"$build/bench/bench_sync"

#!/usr/bin/env bash
# Builds the refresh benchmark with optimisation and prints its table.
# Arguments, if any, are the worker-log sizes in MB (default 1 10 50).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTRION_WERROR=ON >/dev/null
cmake --build "$build" --target bench_refresh --parallel "$(nproc)"
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/bench_refresh" "$@"

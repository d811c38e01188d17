#!/usr/bin/env bash
# Builds stickbridge and its benchmark in Release and runs the benchmark:
# the real poll cycle against the simulated controller on a pty, beside a
# bare 10 ms sleep loop. Usage: scripts/bench.sh [passes] [--loaded]
# (default 2000 passes; --loaded runs every controller model again beside a
# busy loop on every processor, each stopped with its run)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
build=${STICKBRIDGE_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSTICKBRIDGE_BENCH=ON >/dev/null
cmake --build "$build" --target stickbridge_bench >/dev/null
exec "$build/bench/stickbridge_bench" "$@"

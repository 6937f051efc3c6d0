#!/usr/bin/env bash
# Smoke run of the benchmarks: builds them and runs every workload once on
# shrunken sizes (GRIDKERNELS_BENCH_SMOKE=1, seconds in all), then renders
# the table. Times are not judged; it fails only if the build, the
# benchmark binary or the report fails.
# Usage: bash scripts/check-bench.sh   (BUILD_DIR=dir to use another build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target gridkernels_bench

out="$build/bench-smoke.json"
GRIDKERNELS_BENCH_SMOKE=1 "$build/bench/gridkernels_bench" \
  --benchmark_min_time=0.001 \
  --benchmark_out="$out" --benchmark_out_format=json
"$python" bench/report.py "$out"

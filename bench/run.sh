#!/usr/bin/env bash
# Builds the benchmarks into build-bench (RelWithDebInfo, -O2), runs every
# workload through the library and through the transcription, pinned to one
# core, and prints the Markdown tables of figures on stdout. The repetitions
# of all benchmarks are interleaved in random order, so that a slow phase of
# a shared machine does not fall on one side of a library/reference pair.
#
# Usage: bash bench/run.sh [extra Google Benchmark flags]
#   BENCH_CPU=N          core to pin to (default 2; empty: no pinning)
#   BENCH_REPETITIONS=N  repetitions of each benchmark (default 3)
#   BENCH_BUILD_DIR=DIR  build directory (default build-bench)
# The raw results are kept in $BENCH_BUILD_DIR/bench-results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench >&2
build=${BENCH_BUILD_DIR:-build-bench}
cpu=${BENCH_CPU-2}
reps=${BENCH_REPETITIONS:-3}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target gridkernels_bench >/dev/null

pin=()
if [ -n "$cpu" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi
out="$build/bench-results.json"
"${pin[@]}" "$build/bench/gridkernels_bench" \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@" >&2
"$python" bench/report.py "$out"

#!/usr/bin/env bash
# Smoke run of the benchmarks: builds them and runs every workload once on
# shrunken sizes (GRIDKERNELS_BENCH_SMOKE=1, seconds in all), checks that
# every workload reports bitexact=1 (the library gave exactly the
# transcription's outputs), then renders the table. Times are not judged:
# it fails only if the build, the benchmark binary, a bit-exact counter or
# the report fails. Measurements: bench/run.sh.
# Usage: bash scripts/check-bench.sh   (BUILD_DIR=dir to use another build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

cat <<'NOTE'
Benchmark smoke run: it only checks that every benchmark builds, runs and
reports bit-exact outputs. The workloads are shrunken and run once, in the
test build, so the figures below measure nothing, and "met" or "not met"
next to them judges nothing. Google Benchmark's "Library was built as
DEBUG" refers to Debian's build of the benchmark library (compiled without
NDEBUG), not to the kernels, which are compiled with optimisation. For
figures run bench/run.sh (see docs/benchmarks.md).

NOTE
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target gridkernels_bench

out="$build/bench-smoke.json"
GRIDKERNELS_BENCH_SMOKE=1 "$build/bench/gridkernels_bench" \
  --benchmark_min_time=0.001 \
  --benchmark_out="$out" --benchmark_out_format=json
"$python" - "$out" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type", "iteration") == "iteration"]
wrong = [b["name"] for b in runs if b.get("bitexact") != 1]
if not runs or wrong:
    sys.exit(f"no benchmark results" if not runs else f"not bit-exact: {', '.join(wrong)}")
print(f"{len(runs)} benchmark runs, every one bit-exact")
PY

# The queues' replay: a queue that pops a pixel the call did not examine in
# that region skips with an error.
cmake --build "$build" --target gridkernels_queue_bench
queue_out="$build/queue-smoke.json"
GRIDKERNELS_BENCH_SMOKE=1 "$build/bench/gridkernels_queue_bench" \
  --benchmark_min_time=0.001 \
  --benchmark_out="$queue_out" --benchmark_out_format=json >/dev/null
"$python" - "$queue_out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
failed = [b["name"] for b in runs if b.get("error_occurred")]
if len(runs) < 9 or failed:
    sys.exit(f"queue replay: {len(runs)} runs, failed: {', '.join(failed)}")
print(f"{len(runs)} queue replays, every pop a pixel the call examined")
PY
"$python" bench/report.py "$out"

#!/usr/bin/env bash
# Side by side: the same benchmark programs against two builds of
# libflowtrace (say, a branch and the commit it starts from), in turn, A B
# B A per round, so that a slow phase of a shared machine falls on both.
# Every run records wall and CPU time; compare_libs.py prints per workload
# the median of each and the ratio A/B.
#
# The workloads: the plain exports (W1-W3 of gridkernels_bench, one
# thread), ft_trace on 1 and 4 threads, ft_advect (bench_advect: gyre2d,
# abc3d, abc3d_t; RK4 and Heun; uniform axes, and RK4 on the same nodes as
# coordinate axes) and ft_flow_map (bench_advect --flow-map) on 1 and 4
# threads.
#
# Usage: bash bench/compare_libs.sh LIB_DIR_A LIB_DIR_B [ROUNDS]
#   LIB_DIR_*        a folder holding libflowtrace.so.1 (and libseedgrow.so.1)
#   BENCH_BUILD_DIR  where bench/gridkernels_bench and bench/bench_advect are
#                    (default build)
#   BENCH_CPUS       processors to pin to (default 2-5: four, for 4 threads)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n 2,17p "$0"; exit 2; }
a=$(cd "$1" && pwd) b=$(cd "$2" && pwd) rounds=${3:-3}
build=${BENCH_BUILD_DIR:-build}
cpus=${BENCH_CPUS-2-5}
out=$(mktemp -d)
pin=()
if [ -n "$cpus" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpus"); fi

run_one() {  # tag lib_dir round
  local tag=$1 lib=$2 r=$3
  LD_LIBRARY_PATH=$lib "${pin[@]}" "$build/bench/gridkernels_bench" \
    --benchmark_filter='BM_W[123]_[a-z_]*(/library$|_threads/threads:(1|4)/)' \
    --benchmark_min_time=0.2 --benchmark_format=json >"$out/$tag.$r.json" 2>/dev/null
  # The cases every build of ft_advect knows (no field model).
  for threads in 1 4; do
    for case in gyre2d abc3d abc3d_t; do
      advect=(env LD_LIBRARY_PATH="$lib" "${pin[@]}" "$build/bench/bench_advect" --case "$case"
              --threads "$threads" --repeat 3)
      for method in rk4 heun; do "${advect[@]}" --method "$method"; done
      "${advect[@]}" --coords
      "${advect[@]}" --flow-map
    done
  done >"$out/$tag.$r.txt"
}

for ((r = 0; r < rounds; ++r)); do
  if ((r % 2 == 0)); then run_one A "$a" "$r"; run_one B "$b" "$r"
  else run_one B "$b" "$r"; run_one A "$a" "$r"; fi
  echo "round $((r + 1)) of $rounds done" >&2
done
/usr/bin/python3 bench/compare_libs.py "$out" "$a" "$b"
rm -rf "$out"

#!/usr/bin/env bash
# ft_advect on every core against as many independent single-thread
# processes: one process with N threads on N times the particles, then N
# processes of one thread each at once, in turn, ROUNDS times. Prints each
# round's throughput (particle-steps per second) and the ratio threaded /
# aggregate of the processes (the median over the rounds).
#
# Usage: bash bench/advect_scaling.sh [CASE] [ROUNDS]   (CASE: gyre2d, abc3d,
#        abc3d_t; BENCH_BUILD_DIR=dir, default build; THREADS=N, default nproc;
#        SCALE=S particles per process in units of the case's, default 4, so
#        that the processes' runs overlap)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build}
case=${1:-gyre2d}
rounds=${2:-3}
n=${THREADS:-$(nproc)}
scale=${SCALE:-4}
bench=$build/bench/bench_advect
[ -x "$bench" ] || cmake --build "$build" --target bench_advect >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rate() {  # the particle-steps per second of a bench_advect output line
  awk '{for (i = 1; i <= NF; ++i) if ($i == "ns" && $(i+1) == "wall,") ns = $(i-1);
        gsub(/[(]/, "", $0)} END {}
       {for (i = 1; i <= NF; ++i) if ($i == "steps,") steps = $(i-1)}
       END {printf "%.6g\n", 1e9 / ns}' "$1"
}
ratios=()
for r in $(seq "$rounds"); do
  "$bench" --case "$case" --threads "$n" --scale "$(awk -v n="$n" -v s="$scale" 'BEGIN {print n * s}')" --repeat 1 >"$tmp/threaded"
  threaded=$(rate "$tmp/threaded")
  for p in $(seq "$n"); do "$bench" --case "$case" --threads 1 --scale "$scale" --repeat 1 >"$tmp/single.$p" & done
  wait
  aggregate=0
  for p in $(seq "$n"); do aggregate=$(awk -v a="$aggregate" -v b="$(rate "$tmp/single.$p")" 'BEGIN {print a + b}'); done
  ratio=$(awk -v a="$threaded" -v b="$aggregate" 'BEGIN {printf "%.3f", a / b}')
  ratios+=("$ratio")
  echo "round $r: $n threads $threaded steps/s; $n processes $aggregate steps/s; ratio $ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR] = $1} END {print "median ratio", a[int((NR + 1) / 2)]}'

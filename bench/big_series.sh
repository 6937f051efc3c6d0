#!/usr/bin/env bash
# ft_advect per particle-step on a large series against a small one, and
# with a snapshot at every step against one every ten: the double gyre of
# bench_advect (RK4 dt 0.05 to t = 10, float32 nodes), particles over the
# whole box. Each line: the build, the case, threads, wall and CPU ns per
# particle-step, the load average when it ran; the builds run one after
# the other for each case (interleaved), so that they share the machine's
# phases.
#
#   grid 64 / 2048      64 x 128 against 2048 x 4096 nodes, 33 snapshots
#                       (2 GiB at 2048)
#   every 10 / every 1  512 x 1024 nodes, 21 against 201 snapshots
#
# Usage: bash bench/big_series.sh [BUILD ...]   (default: build)
#        THREADS="1 2 4 -1" PARTICLES="100000 1000000" to choose; the
#        million-particle runs take the thread counts of THREADS_1M
#        (default "4 -1": on one thread they take minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(build)
threads=${THREADS:-"1 2 4 -1"}
threads_1m=${THREADS_1M:-"4 -1"}
particles=${PARTICLES:-"100000 1000000"}
for b in "${builds[@]}"; do
  [ -x "$b/bench/bench_advect" ] || cmake --build "$b" --target bench_advect >/dev/null
done
run() {  # label, threads, particles, bench_advect arguments...
  local label=$1 t=$2 n=$3
  shift 3
  local scale
  scale=$(awk -v n="$n" 'BEGIN {printf "%.6f", n / 32768}')
  for b in "${builds[@]}"; do
    local out
    out=$("$b/bench/bench_advect" --case gyre2d --dt 0.05 --scale "$scale" --repeat 1 \
      --threads "$t" "$@")
    awk -v b="$b" -v l="$label" -v n="$n" -v t="$t" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
      {for (i = 1; i <= NF; ++i) {if ($i == "wall,") w = $(i-2); if ($i == "cpu") c = $(i-2)}}
      END {printf "%-14s %-13s %8d particles threads %3s: %8.1f ns wall %8.1f ns cpu  load %s\n",
           b, l, n, t, w, c, load}' <<<"$out"
  done
}
for n in $particles; do
  ts=$threads
  [ "$n" -ge 1000000 ] && ts=$threads_1m
  for t in $ts; do
    run "grid 64" "$t" "$n" --grid 64 --snapshots 33
    run "grid 2048" "$t" "$n" --grid 2048 --snapshots 33
    run "every 10" "$t" "$n" --grid 512 --snapshots 21
    run "every 1" "$t" "$n" --grid 512 --snapshots 201
  done
done

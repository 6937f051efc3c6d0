#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one for a bounded
# time, starting from a copy of its committed corpus in fuzz/corpus/.
# Fails when a target exits non-zero or leaves a crash, leak, timeout or
# out-of-memory file; prints the executions of every target.
#
#   FUZZ_SECONDS   run time per target (default 60)
#   FUZZ_JOBS      targets run at once (default: number of cores, at most 6)
#   FUZZ_TARGETS   space-separated subset of the targets (default: all)
#
# Usage: bash scripts/check-fuzz.sh          (from anywhere)
#        bash scripts/check-fuzz.sh --plan   print what a run would do, run nothing
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${FUZZ_JOBS:-$((cores < 6 ? cores : 6))}
targets=${FUZZ_TARGETS:-"explicit_euler flowtrace flowtrace_rasterize fill_segment advect extract_mask extract_mask_er extract_mask_grid grow_typed ftle"}
if [ "${1:-}" = --plan ]; then
  read -r -a list <<<"$targets"
  rounds=$(( (${#list[@]} + jobs - 1) / jobs ))
  echo "${#list[@]} libFuzzer targets for $seconds s each, $jobs at a time (about $((rounds * seconds)) s without output)"
  exit 0
fi
build=build-fuzz
work=$build/runs

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-ffp-contract=off -DCMAKE_C_FLAGS=-ffp-contract=off \
  -DGRIDKERNELS_LIBFUZZER=ON \
  -DGRIDKERNELS_BUILD_TESTS=OFF -DGRIDKERNELS_BUILD_BENCH=OFF \
  -DGRIDKERNELS_BUILD_EXAMPLES=OFF -DGRIDKERNELS_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --target fuzz_targets

rm -rf "$work"
run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp fuzz/corpus/"$t"/* "$dir/corpus/"
  local rc=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" \
    >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for t in $targets; do
  [ -d "fuzz/corpus/$t" ] || { echo "no corpus for $t" >&2; exit 1; }
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

failed=0
printf '%-22s %14s  %s\n' target executions result
for t in $targets; do
  dir=$work/$t
  rc=$(cat "$dir/rc" 2>/dev/null || echo missing)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  findings=$(find "$dir/artifacts" -type f | wc -l)
  result=ok
  if [ "$rc" != 0 ] || [ "$findings" -ne 0 ]; then
    result="FAILED (exit $rc, $findings finding files in $dir/artifacts)"
    failed=$((failed + 1))
  fi
  printf '%-22s %14s  %s\n' "$t" "${execs:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
  for t in $targets; do
    dir=$work/$t
    if [ "$(cat "$dir/rc")" != 0 ] || [ -n "$(find "$dir/artifacts" -type f)" ]; then
      echo "--- $t: end of $dir/log"
      grep -E 'invariant violated|runtime error|ERROR:|SUMMARY:|Test unit written' "$dir/log" | head -20
    fi
  done
  echo "fuzzing: $failed target(s) failed"
  exit 1
fi
echo "fuzzing: all targets ok (${seconds} s each)"

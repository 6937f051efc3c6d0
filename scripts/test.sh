#!/usr/bin/env bash
# Builds everything and runs every check: the unit and property tests, the
# sanitizer, fuzzing and cross-build stages, the Python package's tests and
# the benchmark smoke run. Usage: bash scripts/test.sh   (from anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL=$jobs CMAKE_BUILD_PARALLEL_LEVEL=$jobs

passed=0 failed=0 failures=()
stage() {
  local name=$1; shift
  echo "=== stage: $name"
  local start=$SECONDS
  if "$@"; then passed=$((passed + 1)); echo "=== $name: ok ($((SECONDS - start)) s)"
  else failed=$((failed + 1)); failures+=("$name"); echo "=== $name: FAILED ($((SECONDS - start)) s)"; fi
}

build_and_test() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build &&
  ctest --test-dir build --output-on-failure
}

stage "build and tests (g++)" build_and_test
for script in sanitizers fuzz bitexact install python bench; do
  if [ -f "scripts/check-$script.sh" ]; then stage "$script" bash "scripts/check-$script.sh"; fi
done

echo
[ "$failed" -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

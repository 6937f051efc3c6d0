#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh), builds everything and
# runs every check, one line per stage: the unit, property and documentation
# tests, the sanitizer, fuzzing and cross-build stages, the installed
# package, the Python package (from the tree and pip-installed from a fresh
# clone), the benchmark smoke run, and last that the run left the checkout
# as it found it. Full logs go to build/logs/; a failing stage prints the
# end of its log. The last line is 'stages: N passed, M failed'.
# Usage: bash scripts/test.sh   (from anywhere)
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL=$jobs CMAKE_BUILD_PARALLEL_LEVEL=$jobs
logs=build/logs
mkdir -p "$logs"
tree_before=$(git status --porcelain 2>/dev/null)

passed=0 failed=0 failures=() number=0
stages=(build sanitizers fuzz bitexact install python pip bench clean-tree)

# stage NAME DESCRIPTION COMMAND...: one line, the log kept in $logs/NAME.log.
stage() {
  local name=$1 description=$2; shift 2
  local log=$logs/$name.log start=$SECONDS
  number=$((number + 1))
  printf '[%d/%d] %s ... ' "$number" "${#stages[@]}" "$description"
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1)) failures+=("$name")
    echo "FAILED ($((SECONDS - start)) s)"
    echo "----- end of $log"
    tail -n 80 "$log"
    echo "-----"
  fi
}

build_and_test() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build &&
  ctest --test-dir build --output-on-failure --no-tests=error
}

# The run may add nothing to the checkout outside ignored build folders.
clean_tree() {
  git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: nothing to compare"; return 0; }
  local after
  after=$(git status --porcelain)
  echo "git status --porcelain before the run:"; echo "$tree_before"
  echo "after:"; echo "$after"
  [ "$after" = "$tree_before" ]
}


echo "gridkernels: all checks, logs in $logs/"
stage build "build (g++) and CTest: unit, property, dlopen, export and docs tests" build_and_test
stage sanitizers "sanitizers: ASan+UBSan suite, TSan reentrancy, valgrind" bash scripts/check-sanitizers.sh
stage fuzz "fuzzing: $(bash scripts/check-fuzz.sh --plan)" bash scripts/check-fuzz.sh
stage bitexact "bit-exact battery across compilers and flags" bash scripts/check-bitexact.sh
stage install "install to a prefix, C and C++ consumers via CMake and pkg-config" bash scripts/check-install.sh
stage python "Python package tests from the source and build trees" bash scripts/check-python.sh
stage pip "pip install of a fresh clone into a new venv, tests run from outside" bash scripts/check-pip.sh
stage bench "benchmark smoke: checks only that the benchmarks run and agree bit for bit; its figures (test build, tiny workloads) measure nothing, bench/run.sh measures" \
  bash scripts/check-bench.sh
stage clean-tree "the checkout holds no new or changed files" clean_tree

echo
[ "$failed" -eq 0 ] || echo "failed stages: ${failures[*]} (logs in $logs/)"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

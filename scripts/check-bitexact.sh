#!/usr/bin/env bash
# Bit-exactness across builds. Builds the libraries and the battery of
# tools/bitexact three times, each from scratch in its own directory:
#
#   build-bx-gcc-O0       g++     -O0
#   build-bx-gcc-O3-v3    g++     -O3 -march=x86-64-v3   (a target with FMA)
#   build-bx-clang-O2     clang++ -O2
#
# and runs in each the battery against the shared libraries and against the
# literal transcriptions. The library battery runs once through the plain
# exports and once per vector path of the tracers, forced through ft_trace
# (BITEXACT_VECTOR_PATH); a path the processor lacks is reported, not run.
# Every output must equal tools/bitexact/expected.txt.
#
# Where an aarch64 cross compiler and qemu-aarch64 are installed, a fourth
# build (build-bx-aarch64-O2, aarch64-linux-gnu-g++ -O2: the portable path
# only) runs under qemu and must print the same lines.
#
# Usage: bash scripts/check-bitexact.sh            check
#        bash scripts/check-bitexact.sh --update   rewrite expected.txt from
#                                                  the transcriptions, then check
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
expected=tools/bitexact/expected.txt

# name compiler flags
builds=(
  "gcc-O0 g++ -O0"
  "gcc-O3-v3 g++ -O3 -march=x86-64-v3"
  "clang-O2 clang++ -O2"
)

# An x86-64-v3 program needs AVX2, FMA, BMI2 and MOVBE to run.
cpu_has_v3() {
  local f
  for f in avx2 fma bmi2 movbe; do grep -qw "$f" /proc/cpuinfo || return 1; done
}

build() {  # dir compiler flags...
  local dir=$1 cxx=$2; shift 2
  local cc=gcc
  [ "$cxx" = clang++ ] && cc=clang
  mkdir -p "$dir"
  # Build type None: CMAKE_CXX_FLAGS alone decide the optimisation level.
  CC=$cc CXX=$cxx cmake -S tools/bitexact -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="$*" -DCMAKE_CXX_FLAGS="$*" >"$dir/build.log" 2>&1 &&
  cmake --build "$dir" -j "$jobs" >>"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log"; return 1; }
}

# Runs one program of a build, PROG or PROG:PATH (the vector path forced),
# through an optional runner, and compares its output with $expected.
check_run() {  # name dir run [runner...]
  local name=$1 dir=$2 run=$3; shift 3
  local prog=${run%%:*} path= rc=0
  [ "$run" = "$prog" ] || path=${run#*:}
  local out="$dir/$prog${path:+-$path}"
  BITEXACT_VECTOR_PATH=$path "$@" "$dir/$prog" >"$out.out" || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "--- $name/$run: this CPU lacks the path, not run"
  elif [ "$rc" -ne 0 ]; then
    echo "--- $name/$run: exited with failure"
    status=1
  elif ! diff -u "$expected" "$out.out" >"$out.diff"; then
    echo "--- $name/$run: DIFFERS from $expected:"
    { grep '^[-+][^-+]' "$out.diff" | head -40; } || true
    status=1
  else
    echo "--- $name/$run: $(tail -n 1 "$out.out" | awk '{print $2}') as expected"
  fi
}

status=0
if [ "${1:-}" = --update ]; then
  build build-bx-gcc-O0 g++ -O0
  build-bx-gcc-O0/bitexact_reference >"$expected"
  echo "wrote $expected ($(wc -l <"$expected") lines)"
fi

for b in "${builds[@]}"; do
  read -r name cxx flags <<<"$b"
  dir=build-bx-$name
  rm -rf "$dir"
  mkdir -p "$dir"
  start=$SECONDS
  # shellcheck disable=SC2086
  build "$dir" "$cxx" $flags || { echo "--- $name: build FAILED"; status=1; continue; }
  if [ "$name" = gcc-O3-v3 ] && ! cpu_has_v3; then
    echo "--- $name: built; this CPU cannot run x86-64-v3 code, not run"
    continue
  fi
  for run in bitexact_battery bitexact_battery:scalar bitexact_battery:sse2 \
             bitexact_battery:avx2 bitexact_battery:avx512 bitexact_reference; do
    check_run "$name" "$dir" "$run"
  done
  echo "--- $name: $((SECONDS - start)) s"
done
# The portable path on another architecture.
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
  dir=build-bx-aarch64-O2
  rm -rf "$dir"
  mkdir -p "$dir"
  if CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++ cmake -S tools/bitexact -B "$dir" -G Ninja \
       -DCMAKE_BUILD_TYPE=None -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
       -DCMAKE_C_FLAGS=-O2 -DCMAKE_CXX_FLAGS=-O2 >"$dir/build.log" 2>&1 &&
     cmake --build "$dir" -j "$jobs" >>"$dir/build.log" 2>&1; then
    for run in bitexact_battery bitexact_battery:scalar bitexact_reference; do
      check_run aarch64-O2 "$dir" "$run" qemu-aarch64 -L /usr/aarch64-linux-gnu
    done
  else
    cat "$dir/build.log"
    echo "--- aarch64-O2: build FAILED"
    status=1
  fi
else
  echo "--- aarch64-O2: no aarch64-linux-gnu-g++ or qemu-aarch64, not built"
fi
exit $status

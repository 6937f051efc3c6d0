#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, if any is missing: runs
# apt-get update and apt-get install -y as root or through sudo (when sudo
# needs no password); otherwise prints the one command to run and fails.
# Prints one line when everything is there.
#
# Usage: bash scripts/install-deps.sh [demo|python|python-extras|test|bench]...
#        (default: test)
#   demo   what scripts/demo.sh needs (compiler, CMake, libpng, matplotlib)
#   python what `pip install --no-build-isolation .` into a venv needs (the
#          README's Python line): compiler and CMake, numpy, venv, pip,
#          setuptools and wheel
#   python-extras  the optional Python packages the docs' examples use:
#          xarray (Field.from_xarray, DataArray results), dask and
#          distributed (lazy series, dask_recipes), matplotlib (gk.plot),
#          tqdm (progress bars); pyproject.toml's extras name the same
#   test   what scripts/test.sh and .ci/run need (every stage)
#   bench  what bench/run.sh needs
# GRIDKERNELS_SKIP_DEPS=1 skips the check (another system, or a machine
# set up by hand).
set -euo pipefail

[ "${GRIDKERNELS_SKIP_DEPS:-0}" = 1 ] && exit 0

build=(cmake ninja-build g++ pkg-config)
python=(python3 python3-numpy python3-matplotlib python3-tqdm)
demo=("${build[@]}" libpng-dev "${python[@]}")
pip=("${build[@]}" python3 python3-numpy python3-venv python3-pip
     python3-setuptools python3-wheel)
test=("${demo[@]}" git binutils clang libclang-rt-14-dev llvm-14
      libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind
      python3-pytest python3-dask python3-distributed python3-xarray python3-zarr
      python3-netcdf4 python3-pip python3-venv
      python3-setuptools
      python3-wheel g++-aarch64-linux-gnu qemu-user)  # last two: the bit-exact aarch64 build
extras=(python3-xarray python3-dask python3-distributed python3-matplotlib
        python3-tqdm)
bench=("${build[@]}" libbenchmark-dev "${python[@]}" python3-skimage python3-numba)

wanted=()
for task in "${@:-test}"; do
  case $task in
    demo) wanted+=("${demo[@]}") ;;
    python) wanted+=("${pip[@]}") ;;
    python-extras) wanted+=("${extras[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    *) echo "install-deps: unknown task '$task' (demo, python, python-extras, test or bench)" >&2; exit 2 ;;
  esac
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install-deps: not a Debian system; install the equivalents of:" >&2
  echo "  ${wanted[*]}" >&2
  echo "then run again with GRIDKERNELS_SKIP_DEPS=1" >&2
  exit 1
fi

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' ||
    missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "set-up: all ${#wanted[@]} Debian packages present"
  exit 0
fi

install="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" = 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  echo "set-up: missing Debian packages: ${missing[*]}" >&2
  echo "install them with this command, then run again:" >&2
  echo "  sudo sh -c '$install'" >&2
  exit 1
fi

log=$(mktemp /tmp/gridkernels-install-deps.XXXXXX.log)
echo "set-up: installing ${missing[*]} (log: $log)"
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive sh -c "$install" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "set-up: apt-get failed; the full log is $log" >&2
  exit 1
fi
rm -f "$log"
echo "set-up: installed ${#missing[@]} Debian packages"

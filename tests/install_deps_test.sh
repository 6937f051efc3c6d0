#!/usr/bin/env bash
# scripts/install-deps.sh against fake dpkg-query, apt-get, id and sudo:
# what it installs, how (update first, -y, no prompt), and that without
# root or sudo it prints the one command and fails, installing nothing.
# Usage: install_deps_test.sh SCRIPT
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d /tmp/gridkernels-deps-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fake=$work/bin
mkdir -p "$fake"

# dpkg-query: every package is installed except those in $FAKE_MISSING.
cat >"$fake/dpkg-query" <<'SH'
#!/bin/sh
for p in $FAKE_MISSING; do [ "$p" = "$3" ] && exit 1; done
printf 'ii '
SH
# apt-get: records its arguments; fails when FAKE_APT_FAILS is set.
cat >"$fake/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
[ -z "${FAKE_APT_FAILS:-}" ]
SH
# id -u: $FAKE_UID.
cat >"$fake/id" <<'SH'
#!/bin/sh
echo "$FAKE_UID"
SH
# sudo: usable when FAKE_SUDO=yes; runs the command, noting it went through sudo.
cat >"$fake/sudo" <<'SH'
#!/bin/sh
[ "$FAKE_SUDO" = yes ] || exit 1
[ "$1" = -n ] && exit 0
echo "sudo" >>"$FAKE_LOG"
exec "$@"
SH
chmod +x "$fake"/*

failures=0
# check NAME EXPECTED_EXIT EXPECTED_LOG OUTPUT_PATTERN ENV... -- ARGS...
check() {
  local name=$1 want_rc=$2 want_log=$3 pattern=$4; shift 4
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  : >"$work/log"
  local out rc
  out=$(env -i PATH="$fake:/usr/bin:/bin" FAKE_LOG="$work/log" FAKE_UID=0 FAKE_SUDO=no \
        FAKE_MISSING= "${envs[@]}" bash "$script" "$@" 2>&1)
  rc=$?
  local log
  log=$(tr '\n' '|' <"$work/log")
  if [ "$rc" != "$want_rc" ] || [ "$log" != "$want_log" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: exit $rc (want $want_rc), calls '$log' (want '$want_log'), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

install="apt-get install -y --no-install-recommends"
check "nothing missing: nothing run" 0 "" "all [0-9]+ Debian packages present" -- test
check "root installs what is missing, after an update" 0 \
  "apt-get update|$install libpng-dev valgrind|" "installed 2 Debian packages" \
  FAKE_MISSING="valgrind libpng-dev" -- test
check "the demo needs no test tools" 0 "" "present" FAKE_MISSING="valgrind clang" -- demo
check "the bench set-up includes scikit-image" 0 \
  "apt-get update|$install python3-skimage|" "installed 1" FAKE_MISSING=python3-skimage -- bench
check "the Python set-up includes venv and wheel" 0 \
  "apt-get update|$install python3-venv python3-wheel|" "installed 2" \
  FAKE_MISSING="python3-wheel python3-venv" -- python
check "the Python set-up needs no demo or test tools" 0 "" "present" \
  FAKE_MISSING="libpng-dev python3-matplotlib valgrind" -- python
check "the optional Python packages: xarray, dask, distributed, matplotlib, tqdm" 0 \
  "apt-get update|$install python3-dask python3-distributed python3-matplotlib python3-tqdm python3-xarray|" \
  "installed 5" \
  FAKE_MISSING="python3-xarray python3-dask python3-distributed python3-matplotlib python3-tqdm" \
  -- python python-extras
check "the optional Python packages are not part of the pip set-up" 0 "" "present" \
  FAKE_MISSING="python3-xarray python3-dask python3-distributed python3-tqdm" -- python
check "sudo without a password is used" 0 \
  "sudo|apt-get update|$install clang|" "installed 1" \
  FAKE_MISSING=clang FAKE_UID=1000 FAKE_SUDO=yes -- test
check "no root, no sudo: prints the one command and fails" 1 "" \
  "sudo sh -c 'apt-get update && $install clang'" FAKE_MISSING=clang FAKE_UID=1000 -- test
check "a failing apt-get fails" 1 "apt-get update|" "apt-get failed" \
  FAKE_MISSING=clang FAKE_APT_FAILS=1 -- test
check "skipped on request" 0 "" "^$" FAKE_MISSING=clang GRIDKERNELS_SKIP_DEPS=1 -- test
check "an unknown task is an error" 2 "" "unknown task" -- tests
[ "$failures" -eq 0 ]

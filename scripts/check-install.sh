#!/usr/bin/env bash
# Installs the libraries into a temporary prefix and builds two small host
# programs (one C, one C++) against the installed tree, once through the
# CMake package (find_package) and once through pkg-config, then runs them:
# they check worked examples and exit non-zero on a wrong result. The tree
# is moved after installing, so the package files must be relocatable.
# Usage: bash scripts/check-install.sh   (from anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d /tmp/gridkernels-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)

fail() { echo "check-install: $*" >&2; exit 1; }

echo "--- configure, build and install the libraries"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DGRIDKERNELS_BUILD_TESTS=OFF -DGRIDKERNELS_BUILD_BENCH=OFF \
  -DGRIDKERNELS_BUILD_EXAMPLES=OFF -DGRIDKERNELS_BUILD_FUZZ=OFF \
  -DGRIDKERNELS_BUILD_PYTHON=OFF >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" ||
  { cat "$work/build.log"; fail "build failed"; }
cmake --install "$work/build" --prefix "$work/stage" >/dev/null
# Move the tree: nothing in it may depend on where it was installed.
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
rm -rf "$work/build"

echo "--- installed files"
libdir=
for d in lib lib64 lib/*-linux-gnu; do
  if [ -e "$prefix/$d/libflowtrace.so.1" ]; then libdir=$d; break; fi
done
[ -n "$libdir" ] || fail "libflowtrace.so.1 not installed"
for f in "$libdir/libflowtrace.so" "$libdir/libflowtrace.so.1" \
         "$libdir/libseedgrow.so" "$libdir/libseedgrow.so.1" \
         "$libdir/flowtrace.so" "$libdir/seedgrow.so" \
         include/flowtrace.h include/flowtrace_common.h include/flowtrace_fields.h \
         include/flowtrace_model.h include/flowtrace_ftle.h include/seedgrow.h \
         "$libdir/cmake/gridkernels/gridkernelsConfig.cmake" \
         "$libdir/cmake/gridkernels/gridkernelsConfigVersion.cmake" \
         "$libdir/cmake/gridkernels/gridkernelsTargets.cmake" \
         "$libdir/pkgconfig/flowtrace.pc" "$libdir/pkgconfig/seedgrow.pc"; do
  [ -e "$prefix/$f" ] || fail "missing $f"
  echo "  $f"
done
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
[ "$(soname "$prefix/$libdir/libflowtrace.so")" = libflowtrace.so.1 ] ||
  fail "libflowtrace.so has SONAME '$(soname "$prefix/$libdir/libflowtrace.so")'"
[ "$(soname "$prefix/$libdir/libseedgrow.so")" = libseedgrow.so.1 ] ||
  fail "libseedgrow.so has SONAME '$(soname "$prefix/$libdir/libseedgrow.so")'"
for plain in flowtrace.so seedgrow.so; do
  [ "$(soname "$prefix/$libdir/$plain")" = "$plain" ] ||
    fail "$plain has SONAME '$(soname "$prefix/$libdir/$plain")'"
done
if grep -rq "$work/stage" "$prefix"; then
  fail "the installed tree names the folder it was installed to"
fi

echo "--- exports, and flowtrace.so and seedgrow.so loaded by their plain file names"
for lib in libflowtrace.so.1 flowtrace.so; do
  for sym in explicit_euler flowtrace flowtrace_rasterize; do
    nm -D --defined-only "$prefix/$libdir/$lib" | grep -qw "T $sym" || fail "$lib lacks $sym"
  done
done
for lib in libseedgrow.so.1 seedgrow.so; do
  for sym in extract_mask extract_mask_er; do
    nm -D --defined-only "$prefix/$libdir/$lib" | grep -qw "T $sym" || fail "$lib lacks $sym"
  done
done
LD_LIBRARY_PATH="$prefix/$libdir" /usr/bin/python3 -c '
import ctypes
for file, names in (("flowtrace.so", ("explicit_euler", "flowtrace", "flowtrace_rasterize")),
                    ("seedgrow.so", ("extract_mask", "extract_mask_er"))):
    lib = ctypes.CDLL(file)
    for name in names:
        getattr(lib, name)
' || fail "flowtrace.so or seedgrow.so cannot be loaded by its file name"

echo "--- consumer through find_package(gridkernels CONFIG)"
cmake -S "$src/tests/consumer" -B "$work/consumer-cmake" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "consumer configure failed"; }
cmake --build "$work/consumer-cmake" >>"$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "consumer build failed"; }
# The imported targets carry full paths, so the programs find the libraries
# through their build RPATH, without LD_LIBRARY_PATH.
"$work/consumer-cmake/consumer_c"
"$work/consumer-cmake/consumer_cxx"

echo "--- consumer through pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --exists flowtrace seedgrow || fail "pkg-config does not find the packages"
[ "$(pkg-config --modversion flowtrace)" = "$(pkg-config --modversion seedgrow)" ] ||
  fail "the two .pc files disagree on the version"
read -r -a cflags <<<"$(pkg-config --cflags flowtrace seedgrow)"
read -r -a libs <<<"$(pkg-config --libs flowtrace seedgrow)"
mkdir -p "$work/consumer-pc"
cc -std=c99 -Wall -Wextra -Werror -ffp-contract=off "${cflags[@]}" \
  "$src/tests/consumer/consumer.c" "${libs[@]}" -o "$work/consumer-pc/consumer_c"
c++ -std=c++17 -Wall -Wextra -Werror -ffp-contract=off "${cflags[@]}" \
  "$src/tests/consumer/consumer.cpp" "${libs[@]}" -o "$work/consumer-pc/consumer_cxx"
# The .pc files add an RPATH to the library folder: no LD_LIBRARY_PATH.
env -u LD_LIBRARY_PATH "$work/consumer-pc/consumer_c"
env -u LD_LIBRARY_PATH "$work/consumer-pc/consumer_cxx"

echo "check-install: ok"

#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh demo), builds the
# libraries and the demo programs (Release, into build-demo/) and runs the
# demo on its built-in data: it prints the time each call took and writes
# flow.png and regions.png. Then runs the small C host example, and the
# Python examples (streamlines.png, regions_overlay.png, pathlines.png,
# pathlines_3d.png) if matplotlib is there.
# Usage: bash scripts/demo.sh [output-folder]   (default: out/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
out=${1:-out/demo}
jobs=$(nproc 2>/dev/null || echo 2)
echo "building the libraries and the demo in build-demo/"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DGRIDKERNELS_BUILD_TESTS=OFF -DGRIDKERNELS_BUILD_BENCH=OFF \
  -DGRIDKERNELS_BUILD_FUZZ=OFF -DGRIDKERNELS_BUILD_PYTHON=OFF \
  -DGRIDKERNELS_BUILD_EXAMPLES=ON >/dev/null
cmake --build build-demo -j "$jobs" --target gridkernels_demo flowtrace_example >/dev/null
if [ ! -x build-demo/examples/gridkernels_demo ]; then
  echo "demo: not built; it needs libpng (Debian: apt-get install libpng-dev)" >&2
  exit 1
fi
echo
echo "=== demo (pictures into $out/)"
build-demo/examples/gridkernels_demo "$out"
echo
echo "=== example host program (C)"
build-demo/examples/flowtrace_example
echo
if /usr/bin/python3 -c "import matplotlib, numpy" 2>/dev/null; then
  echo "=== Python example: streamlines and regions drawn with matplotlib"
  GRIDKERNELS_LIBRARY_DIR=$PWD/build-demo PYTHONPATH=$PWD/python PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 examples/streamlines.py "$out"
  echo
  echo "=== Python example: pathlines through node velocities, 2-D unsteady and 3-D"
  GRIDKERNELS_LIBRARY_DIR=$PWD/build-demo PYTHONPATH=$PWD/python PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 examples/pathlines.py "$out"
  echo
  echo "=== Python example: a curvilinear C-grid ocean with free-slip coasts"
  GRIDKERNELS_LIBRARY_DIR=$PWD/build-demo PYTHONPATH=$PWD/python PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 examples/global_ocean.py "$out"
  echo
fi
pictures=$(cd "$out" && pwd)
echo "pictures in $pictures/: $(cd "$pictures" && echo *.png)"
echo "view them with any image viewer, e.g. xdg-open $pictures/flow.png"
echo "(on a remote machine: scp host:$pictures/*.png . and open them locally)"

#!/usr/bin/env bash
# Builds the libraries (into build-eco-python/) and runs the Python
# package's tests with /usr/bin/python3 three ways, one per place the
# package finds the libraries:
#   1. the source package, libraries named by GRIDKERNELS_LIBRARY_DIR;
#   2. the package staged in the build tree, libraries beside its modules;
#   3. the source package with no folder named, libraries through the
#      system's loader (LD_LIBRARY_PATH).
# (pip install, with the libraries inside the package: scripts/check-pip.sh.)
# Usage: bash scripts/check-python.sh   (from anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$src/build-eco-python
py=/usr/bin/python3
jobs=$(nproc 2>/dev/null || echo 2)
export PYTHONDONTWRITEBYTECODE=1
unset GRIDKERNELS_LIBRARY_DIR
pytest_args=(-q -p no:cacheprovider "$src/python/tests")

echo "--- build the libraries and stage the package"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGRIDKERNELS_BUILD_TESTS=OFF -DGRIDKERNELS_BUILD_BENCH=OFF \
  -DGRIDKERNELS_BUILD_EXAMPLES=OFF -DGRIDKERNELS_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

echo "--- 1. source package, GRIDKERNELS_LIBRARY_DIR=$build"
GRIDKERNELS_LIBRARY_DIR=$build PYTHONPATH=$src/python "$py" -m pytest "${pytest_args[@]}"

echo "--- 2. package staged in the build tree"
PYTHONPATH=$build/python "$py" - "$build/python/gridkernels" <<'PY'
import os, sys
import gridkernels as gk
stage = sys.argv[1]
for name in ("flowtrace", "seedgrow"):
    path = gk.library_path(name)
    assert os.path.dirname(path) == stage, f"{name} loaded from {path}"
print("staged package loads its own libraries")
PY
PYTHONPATH=$build/python "$py" -m pytest "${pytest_args[@]}"

echo "--- 3. source package, libraries through the system loader"
PYTHONPATH=$src/python LD_LIBRARY_PATH=$build "$py" - <<'PY'
import gridkernels as gk
for name in ("flowtrace", "seedgrow"):
    path = gk.library_path(name)
    assert path == f"lib{name}.so.1", f"{name} loaded from {path}"
print("source package uses the system loader")
PY
PYTHONPATH=$src/python LD_LIBRARY_PATH=$build "$py" -m pytest "${pytest_args[@]}"

echo "check-python: ok"

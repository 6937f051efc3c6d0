#!/usr/bin/env bash
# The Python user's route, as CI runs it: clones the repository (its
# committed HEAD) into a temporary folder, makes a fresh venv that sees
# Debian's numpy (/usr/bin/python3 -m venv --system-site-packages), runs
# pip install --no-build-isolation <clone>, which builds both libraries into
# the package, and then, from another directory and with no setting, runs
# the README's, docs/python.md's and docs/fields.md's Python examples and
# the package's tests.
# The clone must be left without a single new file, ignored ones included.
# Usage: bash scripts/check-pip.sh   (from anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d /tmp/gridkernels-pip.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset GRIDKERNELS_LIBRARY_DIR LD_LIBRARY_PATH PYTHONPATH
export PYTHONDONTWRITEBYTECODE=1

fail() { echo "check-pip: $*" >&2; exit 1; }

echo "--- clone $src at $(git rev-parse --short HEAD)"
git clone -q "$src" "$work/clone"
clone=$work/clone

echo "--- fresh venv, pip install --no-build-isolation <clone>"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
py=$work/venv/bin/python
start=$SECONDS
"$py" -m pip install --no-build-isolation "$clone"
echo "pip install took $((SECONDS - start)) s"

echo "--- the clone is untouched"
left=$(git -C "$clone" status --porcelain --ignored)
[ -z "$left" ] || { echo "$left"; fail "pip left files in the clone"; }

mkdir "$work/elsewhere"
cd "$work/elsewhere"
echo "--- import from $PWD"
"$py" - "$work/venv" <<'PY'
import os, sys
import gridkernels as gk
venv = os.path.realpath(sys.argv[1])
package = os.path.dirname(os.path.realpath(gk.__file__))
assert package.startswith(venv + os.sep), f"imported from {package}"
for name in ("flowtrace", "seedgrow"):
    path = gk.library_path(name)
    assert os.path.dirname(os.path.realpath(path)) == package, f"{name} from {path}"
    print(f"{name}: {path}")
PY

echo "--- the README's, docs/python.md's and docs/fields.md's Python examples"
"$py" "$clone/tests/docs/run_examples.py" --only python "$clone/README.md" "$clone/docs/python.md" "$clone/docs/fields.md"

echo "--- the package's tests"
"$py" -m pytest -q -p no:cacheprovider "$clone/python/tests"
echo "check-pip: ok"

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Run in place from a source checkout: python/ on the path unless the
# package is already importable (installed, or a staged build tree).
try:
    import gridkernels  # noqa: F401
except ImportError:
    sys.path.insert(0, os.path.join(HERE, ".."))

# The drivers of hostile calls (run in child processes by test_safety.py
# and test_random_calls.py) live apart from the test files.
sys.path.insert(0, os.path.join(HERE, "drivers"))

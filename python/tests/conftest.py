import os
import sys

# Run in place from a source checkout: python/ on the path unless the
# package is already importable (installed, or a staged build tree).
try:
    import gridkernels  # noqa: F401
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

"""examples/streamlines.py, the Python demo, runs and writes its two
pictures. Skipped without matplotlib."""

import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "examples", "streamlines.py")


def test_example_draws_both_pictures(tmp_path):
    pytest.importorskip("matplotlib")
    env = dict(os.environ)
    package = os.path.dirname(os.path.dirname(
        __import__("gridkernels").__file__))
    env["PYTHONPATH"] = os.pathsep.join([package, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, EXAMPLE, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "streamplot: 28 lines" in done.stdout
    assert "extract_mask: 7 seeds" in done.stdout
    for name in ("streamlines.png", "regions_overlay.png"):
        with open(tmp_path / name, "rb") as picture:
            assert picture.read(8) == b"\x89PNG\r\n\x1a\n"

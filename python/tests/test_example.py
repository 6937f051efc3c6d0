"""examples/streamlines.py and examples/pathlines.py, the Python demos,
run and write their pictures. Skipped without matplotlib."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "..", "examples")


def run_example(name, folder):
    pytest.importorskip("matplotlib")
    env = dict(os.environ)
    package = os.path.dirname(os.path.dirname(
        __import__("gridkernels").__file__))
    env["PYTHONPATH"] = os.pathsep.join([package, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name),
                           str(folder)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def assert_pictures(folder, *names):
    for name in names:
        with open(folder / name, "rb") as picture:
            assert picture.read(8) == b"\x89PNG\r\n\x1a\n"


def test_streamlines_example_draws_both_pictures(tmp_path):
    out = run_example("streamlines.py", tmp_path)
    assert "streamplot: 28 lines" in out
    assert "extract_mask: 7 seeds" in out
    assert_pictures(tmp_path, "streamlines.png", "regions_overlay.png")


def test_pathlines_example_draws_both_pictures(tmp_path):
    out = run_example("pathlines.py", tmp_path)
    assert "pathlines.png: 32 pathlines" in out
    assert_pictures(tmp_path, "pathlines.png", "pathlines_3d.png")


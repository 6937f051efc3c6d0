"""The randomised driver (drivers/random_calls.py) over a fixed, bounded set of
cases: every call of mixed valid and hostile arguments, each in its own
forked child, ends as documented. Longer runs: python drivers/random_calls.py
--seed S --cases N."""

import re
import subprocess
import sys

import pytest

import random_calls
from test_safety import child_environment

CASES = 250  # about five seconds


@pytest.mark.parametrize("seed", [1, 2])
def test_random_calls_crash_nothing_and_end_as_documented(seed):
    done = subprocess.run(
        [sys.executable, random_calls.__file__, "--seed", str(seed),
         "--cases", str(CASES)], env=child_environment(),
        capture_output=True, text=True, timeout=600)
    last = done.stdout.strip().splitlines()[-1]
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.fullmatch(rf"{CASES} cases \(.*\), 0 findings", last), last
    # Both ways a call may end were taken, so the checks of each ran.
    assert "returned" in last and "raised ValueError" in last, last
    assert "raised TypeError" in last, last


def test_the_driver_sees_writes_outside_the_outputs(monkeypatch):
    # A tracer that also writes the byte after xs, and one that writes ys
    # and then raises: the canvas checks must report both.
    import numpy as np

    canvas = random_calls.Canvas(np.random.default_rng(0))
    args = {"field": None, "ys": canvas.array(np.zeros(2)),
            "xs": canvas.array(np.zeros(2)), "step": 0.5, "max_steps": 1}
    after_xs = args["xs"].ctypes.data + 16 - canvas.bytes.ctypes.data

    def writes_past_xs(field, ys, xs, step, max_steps):
        canvas.bytes[after_xs] ^= 0xFF
        return ys, xs

    def writes_then_raises(field, ys, xs, step, max_steps):
        ys[0] = 1.0
        raise ValueError("step: refused")

    for fake, problem in ((writes_past_xs, "wrote 1 bytes outside"),
                          (writes_then_raises, "raised ValueError after writing 2 bytes")):
        monkeypatch.setattr(random_calls.gk, "explicit_euler", fake)
        problems, _ = random_calls.check_case("explicit_euler", dict(args),
                                              [], canvas)
        assert any(problem in p for p in problems), problems

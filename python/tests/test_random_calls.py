"""The randomised driver (random_calls.py) over a fixed, bounded set of
cases: every call of mixed valid and hostile arguments, each in its own
forked child, ends as documented. Longer runs: python random_calls.py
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

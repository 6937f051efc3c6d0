"""No call can crash the process, corrupt an input or lose an output.

Every case runs in a child process (safety_cases.py), so a crash is a
failed case rather than a lost test run. Each asserts the exception type,
that the message names the argument, and that every array of the case is
byte-identical afterwards."""

import json
import os
import re
import subprocess
import sys

import pytest

import gridkernels as gk
import safety_cases

HERE = os.path.dirname(os.path.abspath(__file__))


def child_environment():
    """The environment of a child that imports the same gridkernels."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(gk.__file__))
    env["PYTHONPATH"] = os.pathsep.join(
        [package_root, HERE] + env.get("PYTHONPATH", "").split(os.pathsep))
    return env


def run_child(arguments, preexec_fn=None, timeout=300):
    """Run `python arguments...` in a child; a crash fails the test."""
    done = subprocess.run(
        [sys.executable] + arguments, env=child_environment(),
        capture_output=True, text=True, timeout=timeout,
        preexec_fn=preexec_fn)
    assert done.returncode == 0, (
        f"child exited with status {done.returncode} "
        f"(negative: killed by that signal)\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case_id", sorted(safety_cases.CASES))
def test_rejected_in_a_child_with_every_array_intact(case_id):
    exception, match, _ = safety_cases.CASES[case_id]
    report = run_child([safety_cases.__file__, case_id])
    raised = report["raised"]
    assert raised is not None, "the call was accepted"
    assert raised["type"] == exception.__name__, raised
    assert re.search(match, raised["message"]), raised["message"]
    assert report["changed"] == [], "arrays written: " + ", ".join(
        report["changed"])

"""No call can crash the process, corrupt an input or lose an output.

Every case runs in a child process (drivers/safety_cases.py), so a crash is a
failed case rather than a lost test run. Each asserts the exception type,
that the message names the argument, and that every array of the case is
byte-identical afterwards (or, where the case documents it, holds the
result of the regions completed, or the result of a call that returns)."""

import json
import os
import re
import resource
import subprocess
import sys

import pytest

import gridkernels as gk
import safety_cases

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVERS = os.path.join(HERE, "drivers")


def child_environment():
    """The environment of a child that imports the same gridkernels."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(gk.__file__))
    env["PYTHONPATH"] = os.pathsep.join(
        [package_root, HERE, DRIVERS] + env.get("PYTHONPATH", "").split(os.pathsep))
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


def big_stacks():
    """In the child before it starts: every thread it starts reserves a
    1 GiB stack, so that an address-space limit stops thread creation."""
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))


@pytest.mark.parametrize("case_id", sorted(safety_cases.CASES))
def test_in_a_child_the_call_ends_as_documented_with_every_array_intact(
        case_id):
    c = safety_cases.CASES[case_id]
    report = run_child([safety_cases.__file__, case_id],
                       preexec_fn=big_stacks if c.big_stacks else None)
    raised = report["raised"]
    if raised is None:
        assert None in c.outcomes, "the call was accepted"
    else:
        assert raised["type"] in c.outcomes, raised
        assert re.search(c.match, raised["message"]), raised["message"]
    assert report["changed"] == [], "arrays not as documented: " + ", ".join(
        report["changed"])

"""Ctrl-C in the middle of a long call: a child process traces closed
orbits that never end, gets SIGINT, and must raise KeyboardInterrupt soon
after, with every seed at its documented state."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# The child prints READY once the call has run a few chunks, then waits
# for SIGINT inside the call and reports what it found. Orbits of a
# double gyre never leave the domain, so every seed has done the same
# number of iterations after each chunk: the sum of the budgets so far.
CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import gridkernels as gk
    from gridkernels import _runner
    from helpers import bits, double_gyre
    from plain import plain

    call = sys.argv[1]
    field = double_gyre()
    ys = np.linspace(8.0, 24.0, 64)
    xs = np.full(64, 16.0)
    seeds = ys.copy(), xs.copy()
    budgets = []
    original = _runner._Budget.next

    def next_logged(self, active):
        budgets.append(original(self, active))
        if len(budgets) == 3:
            print("READY", flush=True)
        return budgets[-1]

    _runner._Budget.next = next_logged
    start = None
    try:
        if call == "streamlines":
            gk.streamlines(field, ys, xs, 0.05, 2**62, tol=1e-6)
        elif call == "explicit_euler":
            gk.explicit_euler(field, ys, xs, 1e-4, 2**62, workers=2)
        else:
            gk.flowtrace(field, ys, xs, 1e-4, 1e-6, 2**62, workers=2)
        print("RETURNED")
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
        done = sum(budgets)
        if call == "streamlines":
            same = bits(ys).tolist() == bits(seeds[0]).tolist() and \\
                bits(xs).tolist() == bits(seeds[1]).tolist()
            print("UNTOUCHED" if same else "WRITTEN")
        else:
            want = plain(call, field, *seeds, 1e-4, done, tol=1e-6)
            same = bits(ys).tolist() == bits(want[0]).tolist() and \\
                bits(xs).tolist() == bits(want[1]).tolist()
            moved = bits(ys).tolist() != bits(seeds[0]).tolist()
            print("STATE", done, "EXACT" if same else "WRONG",
                  "MOVED" if moved else "STILL")
""")


@pytest.mark.parametrize("call", ["explicit_euler", "flowtrace",
                                  "streamlines"])
def test_sigint_raises_keyboard_interrupt_with_documented_state(call):
    env = dict(os.environ)
    package = os.path.dirname(os.path.dirname(
        __import__("gridkernels").__file__))
    env["PYTHONPATH"] = os.pathsep.join([HERE, package,
                                         env.get("PYTHONPATH", "")])
    child = subprocess.Popen([sys.executable, "-c", CHILD, call], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "READY"
        child.send_signal(signal.SIGINT)
        # A hang (no chunking) would run for years: "a few seconds" is the
        # bound, generous for a loaded machine.
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    lines = out.split("\n")
    assert lines[0] == "INTERRUPTED", out + err
    if call == "streamlines":
        assert lines[1] == "UNTOUCHED"
    else:
        word, done, exact, moved = lines[1].split()
        assert (word, exact, moved) == ("STATE", "EXACT", "MOVED")
        assert int(done) > 0


def test_ctrl_c_is_held_back_only_under_pythons_own_handler():
    """Inside a call the default SIGINT handler is replaced by one that
    notes the signal, and restored after; a handler of the program's own
    is left alone."""
    from gridkernels._runner import _Interrupts

    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with _Interrupts() as guard:
        held = signal.getsignal(signal.SIGINT)
        assert held is not signal.default_int_handler
        held(signal.SIGINT, None)  # a Ctrl-C during a chunk
        with pytest.raises(KeyboardInterrupt):
            guard.check()
        guard.check()  # raised once only
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler

    with pytest.raises(KeyboardInterrupt):
        with _Interrupts():
            signal.getsignal(signal.SIGINT)(signal.SIGINT, None)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler

    def own(signum, frame):
        pass

    previous = signal.signal(signal.SIGINT, own)
    try:
        with _Interrupts():
            assert signal.getsignal(signal.SIGINT) is own
        assert signal.getsignal(signal.SIGINT) is own
    finally:
        signal.signal(signal.SIGINT, previous)

"""Ctrl-C in the middle of a long call: a child process starts a call
that would run for seconds to minutes, gets SIGINT once the call's
progress counter shows it under way, and must raise
KeyboardInterrupt soon after, the call having stopped through the
library's cancel flag with every output at its documented state:

- tracers: every seed at a position of its own trace (the start of one of
  its iterations: the seed, a point its trajectory passes, or its end);
- streamlines: the seeds never written;
- region growing: labels and mask exactly what the call leaves with only
  the seeds of the regions it completed."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent("""
    import signal, sys
    import numpy as np
    import gridkernels as gk
    from gridkernels._loader import library
    from helpers import bits, call_region, double_gyre, once_under_way

    call = sys.argv[1]
    # Ctrl-C raises KeyboardInterrupt even where the parent ignores SIGINT
    # (a background job), which a new Python would inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # READY once the call is under way: the SIGINT sent in answer lands
    # inside it.
    ready = lambda: print("READY", flush=True)
    if call in ("extract_mask", "extract_mask_er"):
        # Stripes of 15 rows between rejected dark rows, one seed in each:
        # 1024 regions, about 2 s of work on one core.
        rows, cols = 16384, 8192
        image = np.full((rows, cols), 120, np.uint8)
        image[::16] = 0
        seeds = np.arange(1, rows, 16, dtype=np.uint64) * cols + 7
        # The first region examines its 15 rows and the dark rows on both
        # sides; a counter past two regions has seen the first one in place.
        once_under_way(library("seedgrow"), "sg_grow_typed", 2 * 17 * cols,
                       ready)
        a = {"image": image, "ref_image": image, "seeds": seeds,
             "neighbors": None, "contrast": 2.0**-10, "dark_level": 0.0,
             "labels": np.zeros(image.shape, np.int16),
             "mask": np.zeros(image.shape, np.uint8), "workers": 2}
        try:
            call_region(call, a)
            print("RETURNED")
        except KeyboardInterrupt:
            print("INTERRUPTED", flush=True)
            k = int(a["labels"].max())
            first = dict(a, seeds=seeds[:k], labels=np.zeros_like(a["labels"]),
                         mask=np.zeros_like(a["mask"]))
            call_region(call, first)
            same = np.array_equal(first["labels"], a["labels"]) and \\
                np.array_equal(first["mask"], a["mask"])
            print("EXACT" if same and 0 < k < seeds.size else f"WRONG {k}")
        sys.exit()

    once_under_way(library("flowtrace"), "ft_trace", 0, ready)
    field = double_gyre()
    rng = np.random.default_rng(3)
    ys, xs = rng.uniform(6, 26, 20000), rng.uniform(6, 58, 20000)
    seeds = ys.copy(), xs.copy()
    step, tol, max_steps = 0.01, (None if call == "explicit_euler" else 1e-6), 10**5
    try:
        if call == "streamlines":
            gk.streamlines(field, ys, xs, step, max_steps, tol=tol)
        elif call == "explicit_euler":
            gk.explicit_euler(field, ys, xs, step, max_steps, workers=2)
        else:
            gk.flowtrace(field, ys, xs, step, tol, max_steps, workers=2)
        print("RETURNED")
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
        moved = np.flatnonzero((bits(ys) != bits(seeds[0]))
                               | (bits(xs) != bits(seeds[1])))
        if call == "streamlines":
            print("UNTOUCHED" if moved.size == 0 else "WRITTEN")
            sys.exit()
        # The seeds last taken (those in flight among them) and a few
        # others: each stands where its own line passes.
        sample = np.unique(np.concatenate([moved[-16:], rng.choice(moved, 4)]))
        inside = mid = 0
        for s in sample:
            line = gk.streamlines(field, seeds[0][s:s + 1],
                                  seeds[1][s:s + 1], step, max_steps, tol=tol)
            at = (bits(line.points) == bits(np.array([ys[s], xs[s]]))).all(1)
            inside += bool(at.any())
            mid += bool(at.any() and not at[-1])
        print("ON TRACE" if inside == sample.size else "OFF TRACE",
              "MID" if mid else "ENDS", moved.size < ys.size)
""")


@pytest.mark.parametrize("call", ["explicit_euler", "flowtrace",
                                  "streamlines", "extract_mask",
                                  "extract_mask_er"])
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
        # Uncancelled, the call runs on for seconds or minutes: "a few
        # seconds" is the bound, generous for a loaded machine.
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
    elif call.startswith("extract_mask"):
        assert lines[1] == "EXACT"
    else:
        # Some seed was stopped mid-trace, and the call stopped before the
        # last seeds were taken.
        assert lines[1] == "ON TRACE MID True"

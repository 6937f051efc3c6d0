"""What running the Python tracers in chunks costs, and how soon Ctrl-C
stops them.

1. Time: W1 (double gyre on 513 x 513 nodes, 10,000 seeds, step 0.5,
   tol 1e-3, 1000 steps) through the plain export in one call, through
   ft_trace in one call without state, and through gk.flowtrace (chunks
   sized from the measured rate) on one thread and on every core;
   repetitions interleaved, CPU time of the process beside wall time.
2. Latency: a child process traces orbits that never end (200,000 seeds,
   max_steps 1e9), gets SIGINT after 2 s, and the time until it reports
   KeyboardInterrupt is taken, for each tracer and thread count.

Usage: PYTHONPATH=<build>/python /usr/bin/python3 bench/python_chunks.py
           [--repetitions 7] [--interrupts 3]
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time

import numpy as np

import gridkernels as gk
from gridkernels import _capi, _runner
from gridkernels._loader import library
from pytiming import gyre_nodes, interleaved, print_table


def gyre(n_rows, n_cols, amplitude=2.0):
    return gk.cell_field_from_nodes(*gyre_nodes(n_rows, n_cols, amplitude))


def cost(repetitions):
    field = gyre(513, 513)
    rng = np.random.default_rng(1)
    ys, xs = rng.uniform(0, 511.5, 10000), rng.uniform(0, 511.5, 10000)
    planes = [p.ctypes.data for p in field.planes()]

    def plain():
        y, x = ys.copy(), xs.copy()
        library("flowtrace").flowtrace(
            *planes, y.ctypes.data, x.ctypes.data, y.size, 0.5,
            field.n_rows, field.n_cols, 0, 1e-3, 1000)

    def stateless():
        y, x = ys.copy(), xs.copy()
        c_field = _runner.c_field(field)
        params = _capi.FtParams(_capi.FT_HEUN, 0, 0.5, 1e-3, 1000)
        library("flowtrace").ft_trace(ctypes.byref(c_field), ctypes.byref(params),
                            y.ctypes.data, x.ctypes.data, y.size, None,
                            None, None, None)

    runs = {
        "plain flowtrace, one call": plain,
        "ft_trace, one call, no state": stateless,
        "gk.flowtrace, chunks, 1 thread":
            lambda: gk.flowtrace(field, ys.copy(), xs.copy(), 0.5, 1e-3,
                                 1000),
        "gk.flowtrace, chunks, every core":
            lambda: gk.flowtrace(field, ys.copy(), xs.copy(), 0.5, 1e-3,
                                 1000, workers=-1),
        "gk.streamlines, 1 thread":
            lambda: gk.streamlines(field, ys, xs, 0.5, 1000, tol=1e-3),
        "gk.streamlines, every core":
            lambda: gk.streamlines(field, ys, xs, 0.5, 1000, tol=1e-3,
                                   workers=-1),
    }
    samples, _ = interleaved({n: (lambda _, r=r: r()) for n, r in
                              runs.items()}, repetitions)
    print(f"W1 through Python, {repetitions} interleaved repetitions, ms, "
          "median (best)\n")
    print_table(samples, digits=0)


CHILD = """
import sys
import numpy as np
import gridkernels as gk
sys.path.insert(0, sys.argv[3])
from python_chunks import gyre
field = gyre(513, 1025)
rng = np.random.default_rng(1)
ys, xs = rng.uniform(10, 500, 200000), rng.uniform(10, 1000, 200000)
workers = int(sys.argv[2])
print("READY", flush=True)
try:
    if sys.argv[1] == "explicit_euler":
        gk.explicit_euler(field, ys, xs, 0.01, 10**9, workers=workers)
    elif sys.argv[1] == "flowtrace":
        gk.flowtrace(field, ys, xs, 0.01, 1e-6, 10**9, workers=workers)
    else:
        gk.streamlines(field, ys[:2000], xs[:2000], 0.01, 10**9, tol=1e-6,
                       workers=workers)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
"""


def latency(interrupts):
    here = os.path.dirname(os.path.abspath(__file__))
    print("\nCtrl-C: seconds from SIGINT to KeyboardInterrupt\n")
    print("| call | workers | latency |")
    print("|---|---|---|")
    for call in ("explicit_euler", "flowtrace", "streamlines"):
        for workers in ("1", "-1"):
            seconds = []
            for _ in range(interrupts):
                child = subprocess.Popen(
                    [sys.executable, "-c", CHILD, call, workers, here],
                    stdout=subprocess.PIPE, text=True)
                assert child.stdout.readline().strip() == "READY"
                time.sleep(2.0)
                start = time.perf_counter()
                child.send_signal(signal.SIGINT)
                line = child.stdout.readline().strip()
                seconds.append(time.perf_counter() - start)
                child.wait()
                assert line == "INTERRUPTED", line
            print(f"| {call} | {workers} | "
                  + " ".join(f"{s:.3f}" for s in seconds) + " |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--interrupts", type=int, default=3)
    args = parser.parse_args()
    cost(args.repetitions)
    latency(args.interrupts)


if __name__ == "__main__":
    main()

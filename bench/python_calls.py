"""What the Python tracers cost beyond one plain call, and how soon
Ctrl-C stops them.

1. Time: a 1.7 s Heun run (double gyre on 513 x 513 nodes, 60,000 seeds,
   step 0.5, tol 1e-3, 1000 steps) through the plain export in one call,
   through gk.flowtrace on one thread (one ft_trace call on a helper
   thread, cancel flag and progress counter set) and on every core, and
   through gk.streamlines; repetitions interleaved, CPU time of the
   process beside wall time, and the ratio of gk.flowtrace to the plain
   call pair by pair.
2. Latency: a child process traces orbits for minutes (200,000 seeds),
   gets SIGINT after 2 s, and the time until it reports KeyboardInterrupt
   is taken, for each tracer and thread count.

Usage: PYTHONPATH=<build>/python /usr/bin/python3 bench/python_calls.py
           [--repetitions 9] [--interrupts 3] [--seeds 60000]
       ... bench/python_calls.py --one plain|package   (one run of the
           time part, for paired process timings: farm-bench ... --vs)
"""

import argparse
import os
import signal
import subprocess
import sys
import time

import numpy as np

import gridkernels as gk
from gridkernels._loader import library
from pytiming import gyre_nodes, interleaved, print_table


def gyre(n_rows, n_cols, amplitude=2.0):
    return gk.cell_field_from_nodes(*gyre_nodes(n_rows, n_cols, amplitude))


def cost(repetitions, n_seeds, only=None):
    field = gyre(513, 513)
    rng = np.random.default_rng(1)
    ys = rng.uniform(0, 511.5, n_seeds)
    xs = rng.uniform(0, 511.5, n_seeds)
    planes = [p.ctypes.data for p in field.planes()]

    def plain():
        y, x = ys.copy(), xs.copy()
        library("flowtrace").flowtrace(
            *planes, y.ctypes.data, x.ctypes.data, y.size, 0.5,
            field.n_rows, field.n_cols, 0, 1e-3, 1000)
        return y

    def package(**kw):
        return gk.flowtrace(field, ys.copy(), xs.copy(), 0.5, 1e-3, 1000,
                            **kw)[0]

    runs = {
        "plain flowtrace, one call": plain,
        "gk.flowtrace, 1 thread": package,
        "gk.flowtrace, 1 thread, progress=True":
            lambda: package(progress=True),
        "gk.flowtrace, every core": lambda: package(workers=-1),
        "gk.streamlines, every core":
            lambda: gk.streamlines(field, ys, xs, 0.5, 1000, tol=1e-3,
                                   workers=-1).points[-1],
    }
    if only is not None:
        (plain if only == "plain" else package)()
        return
    samples, last = interleaved({n: (lambda _, r=r: r()) for n, r in
                                 runs.items()}, repetitions)
    assert np.array_equal(last["plain flowtrace, one call"].view(np.uint64),
                          last["gk.flowtrace, 1 thread"].view(np.uint64))
    print(f"{n_seeds} seeds, W1's field and steps, {repetitions} interleaved "
          "repetitions, ms, median (best)\n")
    print_table(samples, digits=0)
    base = samples["plain flowtrace, one call"]
    for name in ("gk.flowtrace, 1 thread",
                 "gk.flowtrace, 1 thread, progress=True"):
        pairs = np.array([(a[0] / b[0], a[1] / b[1])
                          for a, b in zip(samples[name], base)])
        print(f"\n{name} / plain, pair by pair: wall median "
              f"{np.median(pairs[:, 0]):.3f} (range {pairs[:, 0].min():.3f}"
              f"-{pairs[:, 0].max():.3f}), CPU median "
              f"{np.median(pairs[:, 1]):.3f} (range {pairs[:, 1].min():.3f}"
              f"-{pairs[:, 1].max():.3f})")


CHILD = """
import sys
import numpy as np
import gridkernels as gk
sys.path.insert(0, sys.argv[3])
from python_calls import gyre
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
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--interrupts", type=int, default=3)
    parser.add_argument("--seeds", type=int, default=60000)
    parser.add_argument("--one", choices=("plain", "package"))
    args = parser.parse_args()
    cost(args.repetitions, args.seeds, args.one)
    if args.one:
        return
    latency(args.interrupts)


if __name__ == "__main__":
    main()

"""The tracers on all cores against as many single-thread processes, the
thread curve, and the Python package against one C call.

W1's field (double gyre on 513 x 513 nodes; step 0.5, tol 1e-3, 1000
steps), seeds uniform in the domain, for each seed count:

1. processes: as many processes as cores, each tracing its share of the
   seeds on one thread, all started together (they build the field, then
   wait for one signal); each times its own trace. Against it, one call
   on every core (gk.flowtrace, workers=-1) over all the seeds, right
   after. Both trace the same seeds; the ratio is the median process time
   over the team's time (the team's throughput over the processes'
   aggregate). Rounds alternate the two.
2. curve: gk.flowtrace on 1, 2, 4, 8 and all cores, interleaved, wall and
   process CPU time, speed-up over one thread.
3. Python: gk.flowtrace(workers=-1) against one ft_trace call through
   ctypes on the package's team, interleaved.

The load average is printed before and after: the machine may be shared.

Usage: GRIDKERNELS_LIBRARY_DIR=<build> PYTHONPATH=<src>/python:<src>/bench \\
       /usr/bin/python3 bench/team_scaling.py [--seeds 10000 150000]
       [--rounds 5] [--repetitions 5]
"""

import argparse
import ctypes
import os
import subprocess
import sys
import time

import numpy as np

import gridkernels as gk
from gridkernels import _capi, _loader, _runner
from pytiming import gyre_nodes

STEP, TOL, MAX_STEPS = 0.5, 1e-3, 1000


def field():
    return gk.cell_field_from_nodes(*gyre_nodes(513, 513, 2.0))


def seeds(n):
    rng = np.random.default_rng(20)
    return rng.uniform(0, 511.5, n), rng.uniform(0, 511.5, n)


def timed(f):
    wall, cpu = time.perf_counter(), time.process_time()
    f()
    return time.perf_counter() - wall, time.process_time() - cpu


def child(n, parts, part):
    """One process of the crowd: builds the field, says ready, waits for
    'go', traces its share on one thread, prints its wall and CPU time."""
    f = field()
    ys, xs = seeds(n)
    ys, xs = ys[part::parts].copy(), xs[part::parts].copy()
    print("ready", flush=True)
    sys.stdin.readline()
    wall, cpu = timed(lambda: gk.flowtrace(f, ys, xs, STEP, TOL, MAX_STEPS))
    print(f"{wall} {cpu}", flush=True)


def crowd(n, parts):
    """Median wall and CPU time of `parts` processes tracing together."""
    env = dict(os.environ)
    procs = [subprocess.Popen([sys.executable, __file__, "--child", str(n),
                               str(parts), str(p)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
             for p in range(parts)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    times = []
    for p in procs:
        wall, cpu = map(float, p.stdout.readline().split())
        times.append((wall, cpu))
        p.wait()
    return (float(np.median([t[0] for t in times])),
            float(np.median([t[1] for t in times])))


def processes(f, n, rounds, cores):
    ys, xs = seeds(n)
    ratios, team_times, crowd_times = [], [], []
    for _ in range(rounds):
        c_wall, c_cpu = crowd(n, cores)
        t_wall, t_cpu = timed(lambda: gk.flowtrace(f, ys.copy(), xs.copy(), STEP, TOL,
                                                   MAX_STEPS, workers=-1))
        crowd_times.append((c_wall, c_cpu))
        team_times.append((t_wall, t_cpu))
        ratios.append(c_wall / t_wall)
    cw = np.median([t[0] for t in crowd_times]) * 1e3
    cc = np.median([t[1] for t in crowd_times]) * 1e3
    tw = np.median([t[0] for t in team_times]) * 1e3
    tc = np.median([t[1] for t in team_times]) * 1e3
    print(f"| {n} | {cores} x {n // cores} | {cw:.1f} ({cc:.1f}) | {tw:.1f} ({tc:.1f}) | "
          f"{np.median(ratios):.3f} ({min(ratios):.3f}..{max(ratios):.3f}) |")


def curve(f, n, repetitions, cores):
    ys, xs = seeds(n)
    counts = [t for t in (1, 2, 4, 8) if t < cores] + [cores]
    samples = {t: [] for t in counts}
    for _ in range(repetitions):
        for t in counts:
            samples[t].append(timed(lambda: gk.flowtrace(
                f, ys.copy(), xs.copy(), STEP, TOL, MAX_STEPS,
                workers=-1 if t == cores else t)))
    one = np.median([s[0] for s in samples[1]])
    for t in counts:
        wall = np.median([s[0] for s in samples[t]])
        cpu = np.median([s[1] for s in samples[t]])
        print(f"| {n} | {t} | {wall * 1e3:.1f} | {cpu * 1e3:.1f} | {one / wall:.2f} |")


def python_against_c(f, n, repetitions):
    ys, xs = seeds(n)
    lib = _loader.library("flowtrace")
    c_field = _runner.c_field(f)
    params = _capi.FtParams(_capi.FT_HEUN, 0, STEP, TOL, MAX_STEPS)
    options = _capi.GkOptions(-1, 0, team=_loader.team("flowtrace", -1))

    def c_call():
        y, x = ys.copy(), xs.copy()
        status = lib.ft_trace(ctypes.byref(c_field), ctypes.byref(params), y.ctypes.data,
                              x.ctypes.data, y.size, None, None, None, ctypes.byref(options))
        assert status == 0

    def py_call():
        gk.flowtrace(f, ys.copy(), xs.copy(), STEP, TOL, MAX_STEPS, workers=-1)

    c, py = [], []
    for _ in range(repetitions):
        c.append(timed(c_call))
        py.append(timed(py_call))
    cw, pw = np.median([t[0] for t in c]), np.median([t[0] for t in py])
    ratios = [p[0] / q[0] for p, q in zip(py, c)]
    print(f"| {n} | {cw * 1e3:.1f} ({np.median([t[1] for t in c]) * 1e3:.1f}) | "
          f"{pw * 1e3:.1f} ({np.median([t[1] for t in py]) * 1e3:.1f}) | "
          f"{np.median(ratios):.3f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, nargs="+", default=[10000, 150000])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--parts", nargs="+", default=["processes", "curve", "python"])
    parser.add_argument("--child", type=int, nargs=3)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    cores = _capi.online_cores()
    f = field()
    print(f"load average {os.getloadavg()}, {cores} cores")
    if "processes" in args.parts:
        print("\n| seeds | processes | median process ms (CPU) | all cores ms (CPU) | "
              "processes / team |\n|---|---|---|---|---|")
        for n in args.seeds:
            processes(f, n, args.rounds, cores)
    if "curve" in args.parts:
        print("\n| seeds | threads | wall ms | CPU ms | speed-up |\n|---|---|---|---|---|")
        for n in args.seeds:
            curve(f, n, args.repetitions, cores)
    if "python" in args.parts:
        print("\n| seeds | one C call ms (CPU) | gk.flowtrace ms (CPU) | Python / C |\n"
              "|---|---|---|---|")
        for n in args.seeds:
            python_against_c(f, n, args.repetitions)
    print(f"\nload average {os.getloadavg()}")


if __name__ == "__main__":
    main()

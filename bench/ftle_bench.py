"""FTLE benchmarks: gk.flow_map / gk.ftle against a numba-compiled parallel
(prange) RK4 flow map of the same formulas, the 3-D unsteady ABC flow, how
the time grows with seeds and T, and the scaling over cores.

    /usr/bin/python3 bench/ftle_bench.py 2d       [--reps 3] [--workers 15]
    /usr/bin/python3 bench/ftle_bench.py 3d       [--workers 15]
    /usr/bin/python3 bench/ftle_bench.py growth   [--workers 15]
    /usr/bin/python3 bench/ftle_bench.py scaling  [--reps 2]

2d and 3d take --beside spin|copy (repeatable) to run each round a second
time beside another all-core job that the bench starts itself, the rounds
interleaved (alone, beside, alone, ...): `spin`, one pure-Python busy
loop per core (integer work in the core, almost no memory traffic);
`copy`, a second process of this bench running the same gk call over and
over on all cores (the same memory traffic as the job measured). The job
is started before the round, the round waits until it runs (a copy says
so after its first call) and it is stopped after the round.

with PYTHONPATH=python GRIDKERNELS_LIBRARY_DIR=<build folder>. Every line
gives wall seconds beside the CPU seconds of the process (user + system):
the machine is shared, so a wall time far below cpu / workers means other
work took the cores. 2d interleaves the two implementations run by run.
numba: Debian's python3-numba (2d only).

2-D: the double gyre (A = 0.1, eps = 0.25, omega = 2 pi / 10) on 513 x 257
uniform nodes, 151 float32 snapshots every 0.1 (examples/pathlines.py); 1025 x 513 seeds over the domain,
t0 = 0, T = 15, RK4 dt = 0.05 (300 steps: 158 M particle-steps).
3-D: an unsteady ABC flow (u = A(t) sin z + C cos y, v = B sin x + A(t)
cos z, w = C sin y + B cos x, A(t) = sqrt 3 (1 + 0.1 sin(pi t / 5)),
B = sqrt 2, C = 1) on 128^3 float32 nodes over [-8 pi, 10 pi]^3 (the
box reaches 8 pi beyond one period on every side), 11 snapshots over
[0, 10]; 128^3 seeds over [0, 2 pi]^3, T = 10, RK4 dt = 0.05; the
particle-steps actually made are counted (about 3 % of the particles
still leave the box and stop); peak memory is the process's maximum
resident set.
"""

import argparse
import contextlib
import ctypes
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np

import gridkernels as gk
from gridkernels import _calls


class _Counting:
    """The steps the engine counted, kept after each flow map: every C call
    of the package looks its entry point up through _calls.entry_point,
    and ft_flow_map's comes back wrapped so that its progress counter is
    read once it returns."""
    steps = 0
    entry_point = _calls.entry_point

    @staticmethod
    def looked_up(library, name):
        function = _Counting.entry_point(library, name)
        if name != "ft_flow_map":
            return function

        def counted(*arguments):
            status = function(*arguments)
            options = arguments[-1]._obj
            _Counting.steps = ctypes.c_uint64.from_address(
                options.progress).value
            return status
        return counted


_calls.entry_point = _Counting.looked_up


def timed(fn):
    c0, w0 = os.times(), time.perf_counter()
    out = fn()
    w1, c1 = time.perf_counter(), os.times()
    cpu = (c1.user - c0.user) + (c1.system - c0.system)
    return out, w1 - w0, cpu


def load_average():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


@contextlib.contextmanager
def beside(kind, what, workers):
    """Runs the block alone (kind None) or beside another all-core job of
    that kind, started here and stopped when the block ends."""
    if kind is None:
        yield
        return
    if kind == "spin":
        # Each loop ends by itself should this process die first.
        spin = ("import os\nwhile os.getppid() == %d:\n"
                "    for _ in range(1000000): pass" % os.getpid())
        jobs = [subprocess.Popen([sys.executable, "-c", spin])
                for _ in range(os.cpu_count())]
    else:
        jobs = [subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                  what, "--workers", str(workers),
                                  "--forever"], stdout=subprocess.PIPE,
                                 text=True)]
    try:
        # The copy's field is built and its first call made: it runs.
        if kind == "copy" and jobs[0].stdout.readline().strip() != "running":
            raise RuntimeError("the copy beside did not start")
        yield
    finally:
        for job in jobs:
            job.kill()
            job.wait()


def forever(call):
    """The job a `copy` runs beside: the same call over and over."""
    parent = os.getppid()
    call()
    print("running", flush=True)
    while os.getppid() == parent:  # ends should the bench die first
        call()


def conditions(args):
    return [None] + list(args.beside or [])


def condition_name(kind):
    return {None: "alone", "spin": "beside spin x %d" % os.cpu_count(),
            "copy": "beside a copy"}[kind]


# --- 2-D: the double gyre -------------------------------------------------------

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "examples"))
from pathlines import double_gyre  # noqa: E402


def gyre_arrays():
    """The gyre's float32 node values (time, y, x), times, y, x."""
    return double_gyre(nx=513, ny=257, dt=0.1, t_end=15.0)


def numba_flow_map():
    """The engine's formulas in numba: uniform axes located by
    g = (p - origin) * (1 / spacing), lerp(a, b, f) = a + (b - a) * f in x,
    then y, then time; RK4 steps that land on snapshot times and t1 by the
    engine's rule; a step whose stage leaves the grid is not taken."""
    import numba

    @numba.njit(inline="always")
    def locate(p, origin, r, n):
        g = (p - origin) * r
        if not (g >= 0.0 and g <= n - 1):
            return -1, 0.0
        i = int(math.floor(g))
        if i == n - 1:
            i = n - 2
        return i, g - i

    @numba.njit(inline="always")
    def lerp(a, b, f):
        return a + (b - a) * f

    @numba.njit(inline="always")
    def value(c, k, i, j, fy, fx):
        # float32 node values widened to double first, as the engine does.
        lo = lerp(np.float64(c[k, i, j]), np.float64(c[k, i, j + 1]), fx)
        hi = lerp(np.float64(c[k, i + 1, j]), np.float64(c[k, i + 1, j + 1]),
                  fx)
        return lerp(lo, hi, fy)

    @numba.njit(inline="always")
    def velocity(u, v, times, k, tau, y, x, oy, ry, ox, rx):
        ny, nx = u.shape[1], u.shape[2]
        i, fy = locate(y, oy, ry, ny)
        j, fx = locate(x, ox, rx, nx)
        if i < 0 or j < 0:
            return False, 0.0, 0.0
        ft = (tau - times[k]) * (1.0 / (times[k + 1] - times[k]))
        vy = lerp(value(v, k, i, j, fy, fx), value(v, k + 1, i, j, fy, fx), ft)
        vx = lerp(value(u, k, i, j, fy, fx), value(u, k + 1, i, j, fy, fx), ft)
        return True, vy, vx

    @numba.njit(parallel=True)
    def flow_map(u, v, times, oy, ry, ox, rx, ys, xs, t0, t1, dt, out_y,
                 out_x, reached):
        for p in numba.prange(ys.size):
            y, x, t = ys[p], xs[p], t0
            k = 0
            while k + 2 < times.size and times[k + 1] <= t:
                k += 1
            done = True
            while t != t1:
                while t >= times[k + 1] and k + 2 < times.size:
                    k += 1
                boundary = min(t1, times[k + 1])
                h = dt
                t_end = t + h
                if boundary - t <= h * (1.0 + 2.0 ** -16):
                    h = boundary - t
                    t_end = boundary
                half = h * 0.5
                t_half = t + half
                ok1, a1, b1 = velocity(u, v, times, k, t, y, x, oy, ry, ox, rx)
                ok2, a2, b2 = velocity(u, v, times, k, t_half, y + a1 * half,
                                       x + b1 * half, oy, ry, ox, rx)
                ok3, a3, b3 = velocity(u, v, times, k, t_half, y + a2 * half,
                                       x + b2 * half, oy, ry, ox, rx)
                ok4, a4, b4 = velocity(u, v, times, k, t_end, y + a3 * h,
                                       x + b3 * h, oy, ry, ox, rx)
                if not (ok1 and ok2 and ok3 and ok4):
                    done = False
                    break
                y = y + (((a1 + (a2 + a2)) + (a3 + a3)) + a4) * (h / 6)
                x = x + (((b1 + (b2 + b2)) + (b3 + b3)) + b4) * (h / 6)
                t = t_end
            out_y[p], out_x[p], reached[p] = y, x, done

    return flow_map


def bench_2d(args):
    u, v, t, y, x = gyre_arrays()
    spacing = (y[1] - y[0], x[1] - x[0])
    field = gk.Field(u, v, times=t, spacing=spacing)
    grid = (np.linspace(0.0, 1.0, 513), np.linspace(0.0, 2.0, 1025))
    yy, xx = np.meshgrid(*grid, indexing="ij")
    ys, xs = yy.ravel().copy(), xx.ravel().copy()
    import numba
    numba.set_num_threads(args.workers)
    nb = numba_flow_map()
    out_y, out_x = np.empty_like(ys), np.empty_like(xs)
    reached = np.empty(ys.size, dtype=np.bool_)

    def run_numba():
        nb(u, v, t, 0.0, 1.0 / spacing[0], 0.0, 1.0 / spacing[1], ys, xs,
           0.0, 15.0, 0.05, out_y, out_x, reached)

    def run_gk():
        return gk.flow_map(field, 0.0, T=15.0, grid=grid, dt=0.05,
                           workers=args.workers)

    def run_ftle():
        return gk.ftle(field, 0.0, T=15.0, grid=grid, dt=0.05,
                       workers=args.workers)

    if args.forever:
        forever(run_ftle)
    timed(run_numba)  # compile
    steps = 0
    print(f"2-D double gyre, 1025 x 513 seeds, T = 15, RK4 dt = 0.05, "
          f"{args.workers} workers, {os.cpu_count()} cores; {load_average()}")
    rows = {kind: [] for kind in conditions(args)}
    for rep in range(args.reps):
        for kind in conditions(args):
            with beside(kind, "2d", args.workers):
                fm, w_gk, c_gk = timed(run_gk)
                steps = _Counting.steps
                _, w_nb, c_nb = timed(run_numba)
                sigma, w_ftle, c_ftle = timed(run_ftle)
            rows[kind].append((w_gk, c_gk, w_nb, c_nb, w_ftle, c_ftle))
            print(f"  run {rep} {condition_name(kind)}: gk.flow_map "
                  f"{w_gk:.3f} s wall ({c_gk:.2f} s cpu) | numba prange "
                  f"{w_nb:.3f} s ({c_nb:.2f} s cpu) | gk.ftle {w_ftle:.3f} s "
                  f"({c_ftle:.2f} s cpu) | numba / gk {w_nb / w_gk:.2f}x; "
                  f"{load_average()}", flush=True)
    got = fm.positions.reshape(-1, 2)
    diff = max(np.abs(got[:, 0] - out_y).max(), np.abs(got[:, 1] - out_x).max())
    for kind, kept in rows.items():
        med = np.median(np.array(kept), axis=0)
        ratios = np.median([r[2] / r[0] for r in kept])
        print(f"  median {condition_name(kind)}: gk.flow_map {med[0]:.3f} s "
              f"({med[1]:.2f} s cpu), numba {med[2]:.3f} s ({med[3]:.2f} s "
              f"cpu), gk.ftle {med[4]:.3f} s ({med[5]:.2f} s cpu); "
              f"{med[0] * args.workers / steps * 1e9:.1f} ns per "
              f"particle-step per worker (gk.flow_map); numba / gk "
              f"{ratios:.2f}x (median of the runs' ratios)")
    print(f"  {steps / 1e6:.1f} M particle-steps; largest |gk - numba| "
          f"position difference {diff:.3g}")


# --- 3-D: the unsteady ABC flow ----------------------------------------------------

def abc_field(n=128, n_times=11, t_end=10.0, margin=8 * np.pi):
    """The ABC flow is periodic over [0, 2 pi]; the grid reaches `margin`
    beyond that on every side, so that nearly every particle seeded in
    [0, 2 pi]^3 stays on it for T = 10."""
    axis = np.linspace(-margin, 2 * np.pi + margin, n)
    times = np.linspace(0.0, t_end, n_times)
    z, y, x = np.meshgrid(axis, axis, axis, indexing="ij", sparse=True)
    B, C = np.sqrt(2.0), 1.0
    comps = [np.empty((n_times, n, n, n), np.float32) for _ in range(3)]
    for k, tk in enumerate(times):
        a = np.sqrt(3.0) * (1 + 0.1 * np.sin(np.pi * tk / 5))
        comps[0][k] = a * np.sin(z) + C * np.cos(y)
        comps[1][k] = B * np.sin(x) + a * np.cos(z)
        comps[2][k] = C * np.sin(y) + B * np.cos(x)
    return gk.Field(*comps, times=times, spacing=axis[1] - axis[0],
                    origin=-margin)


def bench_3d(args):
    field = abc_field()
    seeds = np.linspace(0.0, 2 * np.pi, 128)
    grid = (seeds, seeds, seeds)
    def run_ftle():
        return gk.ftle(field, 0.0, T=10.0, grid=grid, dt=0.05,
                       workers=args.workers)

    if args.forever:
        forever(run_ftle)
    print(f"3-D unsteady ABC, 128^3 float32 nodes x 11 snapshots, 128^3 seeds,"
          f" T = 10, RK4 dt = 0.05, {args.workers} workers; {load_average()}")
    rows = {kind: [] for kind in conditions(args)}
    for rep in range(args.reps):
        for kind in conditions(args):
            with beside(kind, "3d", args.workers):
                sigma, wall, cpu = timed(run_ftle)
            steps = _Counting.steps
            rows[kind].append((wall, cpu))
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
            print(f"  run {rep} {condition_name(kind)}: gk.ftle {wall:.2f} s "
                  f"wall ({cpu:.1f} s cpu), {steps / 1e6:.0f} M "
                  f"particle-steps ({wall * args.workers / steps * 1e9:.0f} "
                  f"ns per step per worker), "
                  f"{np.isfinite(sigma).mean() * 100:.1f} % of seeds with a "
                  f"value, peak memory {peak:.2f} GiB; {load_average()}",
                  flush=True)
    for kind, kept in rows.items():
        med = np.median(np.array(kept), axis=0)
        print(f"  median {condition_name(kind)}: gk.ftle {med[0]:.2f} s wall "
              f"({med[1]:.1f} s cpu), best {min(r[0] for r in kept):.2f} s")


# --- growth with seeds and T, scaling over cores ------------------------------------

def bench_growth(args):
    u, v, t, y, x = gyre_arrays()
    field = gk.Field(u, v, times=t, spacing=(y[1] - y[0], x[1] - x[0]))
    print(f"2-D double gyre, gk.ftle, {args.workers} workers")
    for ny, nx in ((129, 257), (257, 513), (513, 1025)):
        grid = (np.linspace(0.0, 1.0, ny), np.linspace(0.0, 2.0, nx))
        _, wall, cpu = timed(lambda: gk.ftle(field, 0.0, T=15.0, grid=grid,
                                             dt=0.05, workers=args.workers))
        print(f"  seeds {ny} x {nx} = {ny * nx:7d}, T = 15: {wall:.3f} s wall "
              f"({cpu:.2f} s cpu), {wall / (ny * nx) * 1e6:.2f} us per seed")
    grid = (np.linspace(0.0, 1.0, 257), np.linspace(0.0, 2.0, 513))
    for T in (3.75, 7.5, 15.0):
        _, wall, cpu = timed(lambda: gk.ftle(field, 0.0, T=T, grid=grid,
                                             dt=0.05, workers=args.workers))
        print(f"  seeds 257 x 513, T = {T:5.2f}: {wall:.3f} s wall "
              f"({cpu:.2f} s cpu), {wall / T:.3f} s per unit of T")


def bench_scaling(args):
    u, v, t, y, x = gyre_arrays()
    field = gk.Field(u, v, times=t, spacing=(y[1] - y[0], x[1] - x[0]))
    grid = (np.linspace(0.0, 1.0, 513), np.linspace(0.0, 2.0, 1025))
    cores = os.cpu_count()
    print(f"2-D double gyre, gk.ftle, 1025 x 513 seeds, T = 15 (best of "
          f"{args.reps})")
    base = None
    for workers in (1, 2, 4, 8, cores):
        best = min((timed(lambda: gk.ftle(field, 0.0, T=15.0, grid=grid,
                                          dt=0.05, workers=workers))[1:]
                    for _ in range(args.reps)), key=lambda r: r[0])
        base = base or best[0]
        print(f"  {workers:2d} workers: {best[0]:.3f} s wall ({best[1]:.1f} s "
              f"cpu), speed-up {base / best[0]:.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("what", choices=("2d", "3d", "growth", "scaling"))
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--workers", type=int, default=os.cpu_count())
    p.add_argument("--beside", action="append", choices=("spin", "copy"))
    p.add_argument("--forever", action="store_true",
                   help="run the call over and over (the job a copy runs)")
    args = p.parse_args()
    {"2d": bench_2d, "3d": bench_3d, "growth": bench_growth,
     "scaling": bench_scaling}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())

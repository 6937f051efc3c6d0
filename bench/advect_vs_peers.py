"""ft_advect against its peers on the same 3-D steady field, side by side.

The field: an ABC flow sampled on an N^3 grid of [0, 2 pi]^3 (float64), the
particles spread over its inner part, RK4 at a fixed step. Three tracers,
run in turn, round after round (interleaved), each timed by wall clock and
by the process's CPU clock; the figure is ns per particle-step, the median
over the rounds:

  ft_advect      libflowtrace through ctypes, one thread, then every core
  numba          a @njit RK4 with the same trilinear formula (the same
                 grouping of operations), one thread, then prange over the
                 particles on every core
  vtk            vtkStreamTracer, RK4 (vtkRungeKutta4), on a vtkImageData of
                 the same nodes, one thread (it has no threads of its own)

Usage: /usr/bin/python3 bench/advect_vs_peers.py [--lib DIR] [--n N]
           [--particles P] [--steps S] [--rounds R] [--vtk-particles V]
  --lib DIR   where libflowtrace.so is (default: build/)
"""

import argparse
import ctypes
import os
import sys
import time

import numpy as np


def cpu_now():
    return time.process_time()


# --- ft_advect through ctypes ----------------------------------------------

class Axis(ctypes.Structure):
    _fields_ = [("n", ctypes.c_uint64), ("origin", ctypes.c_double),
                ("spacing", ctypes.c_double), ("coords", ctypes.POINTER(ctypes.c_double))]


class NodeField(ctypes.Structure):
    _fields_ = [("ndim", ctypes.c_int32), ("dtype", ctypes.c_int32), ("axes", Axis * 3),
                ("strides", ctypes.c_int64 * 3), ("u", ctypes.POINTER(ctypes.c_void_p)),
                ("v", ctypes.POINTER(ctypes.c_void_p)), ("w", ctypes.POINTER(ctypes.c_void_p)),
                ("n_times", ctypes.c_uint64), ("times", ctypes.POINTER(ctypes.c_double)),
                ("window_first", ctypes.c_uint64), ("window_count", ctypes.c_uint64)]


class Params(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int32), ("reserved", ctypes.c_int32), ("t1", ctypes.c_double),
                ("dt", ctypes.c_double), ("tol", ctypes.c_double), ("rtol", ctypes.c_double),
                ("atol", ctypes.c_double), ("dt_min", ctypes.c_double), ("dt_max", ctypes.c_double),
                ("max_steps", ctypes.c_uint64)]


class State(ctypes.Structure):
    _fields_ = [("steps", ctypes.POINTER(ctypes.c_uint64)), ("h", ctypes.POINTER(ctypes.c_double)),
                ("budget", ctypes.c_uint64), ("need_first", ctypes.c_uint64),
                ("need_last", ctypes.c_uint64), ("waiting", ctypes.c_uint64)]


class Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("threads", ctypes.c_int32),
                ("vector_path", ctypes.c_int32), ("reserved", ctypes.c_int32),
                ("cancel", ctypes.c_void_p), ("progress", ctypes.c_void_p)]


FT_RK4 = 3


def ptr(a, t=ctypes.c_double):
    return a.ctypes.data_as(ctypes.POINTER(t))


class Library:
    def __init__(self, libdir):
        self.lib = ctypes.CDLL(os.path.join(libdir, "libflowtrace.so"))
        self.lib.ft_advect.restype = ctypes.c_int32

    def advect(self, u, v, w, h, pos, t1, dt, threads):
        n = pos.shape[0]
        f = NodeField()
        f.ndim, f.dtype = 3, 0
        nz, ny, nx = u.shape
        for d, m in enumerate((nz, ny, nx)):
            f.axes[d] = Axis(m, 0.0, h, None)
        f.strides[0], f.strides[1], f.strides[2] = ny * nx, nx, 1
        keep = [(ctypes.c_void_p * 1)(a.ctypes.data) for a in (u, v, w)]
        f.u = ctypes.cast(keep[0], ctypes.POINTER(ctypes.c_void_p))
        f.v = ctypes.cast(keep[1], ctypes.POINTER(ctypes.c_void_p))
        f.w = ctypes.cast(keep[2], ctypes.POINTER(ctypes.c_void_p))
        f.n_times, f.window_first, f.window_count = 0, 0, 1
        p = Params(FT_RK4, 0, t1, dt, 0, 0, 0, 0, 0, 0)
        times = np.zeros(n)
        reasons = np.zeros(n, np.uint8)
        steps = np.zeros(n, np.uint64)
        hs = np.zeros(n)
        st = State(ptr(steps, ctypes.c_uint64), ptr(hs), 0, 0, 0, 0)
        o = Options(ctypes.sizeof(Options), threads, 0, 0, None, None)
        status = self.lib.ft_advect(ctypes.byref(f), ctypes.byref(p), ptr(pos), ptr(times),
                                    ptr(reasons, ctypes.c_uint8), ctypes.c_uint64(n),
                                    ctypes.byref(st), None, ctypes.byref(o))
        if status != 0:
            raise RuntimeError(f"ft_advect: status {status}")
        return int(steps.sum())


# --- numba ------------------------------------------------------------------

def numba_tracers():
    import numba

    @numba.njit(cache=False)
    def lerp(a, b, f):
        return a + (b - a) * f

    @numba.njit(cache=False)
    def axis(p, r, n):
        g = p * r
        if not (g >= 0.0 and g <= n - 1):
            return -1, 0.0
        i = int(np.floor(g))
        if i == n - 1:
            i = n - 2
        return i, g - i

    @numba.njit(cache=False)
    def trilinear(a, i, j, k, fz, fy, fx):
        e00 = lerp(a[i, j, k], a[i, j, k + 1], fx)
        e01 = lerp(a[i, j + 1, k], a[i, j + 1, k + 1], fx)
        e10 = lerp(a[i + 1, j, k], a[i + 1, j, k + 1], fx)
        e11 = lerp(a[i + 1, j + 1, k], a[i + 1, j + 1, k + 1], fx)
        return lerp(lerp(e00, e01, fy), lerp(e10, e11, fy), fz)

    @numba.njit(cache=False)
    def velocity(u, v, w, r, z, y, x):
        nz, ny, nx = u.shape
        i, fz = axis(z, r, nz)
        j, fy = axis(y, r, ny)
        k, fx = axis(x, r, nx)
        if i < 0 or j < 0 or k < 0:
            return False, 0.0, 0.0, 0.0
        return (True, trilinear(w, i, j, k, fz, fy, fx), trilinear(v, i, j, k, fz, fy, fx),
                trilinear(u, i, j, k, fz, fy, fx))

    @numba.njit(cache=False)
    def trace_one(u, v, w, r, pos, s, dt, steps):
        z, y, x = pos[s, 0], pos[s, 1], pos[s, 2]
        done = 0
        half = dt * 0.5
        sixth = dt / 6
        for _ in range(steps):
            ok1, a1, b1, c1 = velocity(u, v, w, r, z, y, x)
            ok2, a2, b2, c2 = velocity(u, v, w, r, z + a1 * half, y + b1 * half, x + c1 * half)
            ok3, a3, b3, c3 = velocity(u, v, w, r, z + a2 * half, y + b2 * half, x + c2 * half)
            ok4, a4, b4, c4 = velocity(u, v, w, r, z + a3 * dt, y + b3 * dt, x + c3 * dt)
            if not (ok1 and ok2 and ok3 and ok4):
                break
            z = z + (((a1 + (a2 + a2)) + (a3 + a3)) + a4) * sixth
            y = y + (((b1 + (b2 + b2)) + (b3 + b3)) + b4) * sixth
            x = x + (((c1 + (c2 + c2)) + (c3 + c3)) + c4) * sixth
            done += 1
        pos[s, 0], pos[s, 1], pos[s, 2] = z, y, x
        return done

    @numba.njit
    def serial(u, v, w, r, pos, dt, steps):
        total = 0
        for s in range(pos.shape[0]):
            total += trace_one(u, v, w, r, pos, s, dt, steps)
        return total

    @numba.njit(parallel=True)
    def parallel(u, v, w, r, pos, dt, steps):
        counts = np.zeros(pos.shape[0], np.int64)
        for s in numba.prange(pos.shape[0]):
            counts[s] = trace_one(u, v, w, r, pos, s, dt, steps)
        return counts.sum()

    return numba, serial, parallel


# --- VTK ----------------------------------------------------------------------

def vtk_tracer(u, v, w, h):
    import vtk
    from vtk.util import numpy_support

    nz, ny, nx = u.shape
    image = vtk.vtkImageData()
    image.SetDimensions(nx, ny, nz)
    image.SetSpacing(h, h, h)
    image.SetOrigin(0, 0, 0)
    vec = np.stack([u.ravel(), v.ravel(), w.ravel()], axis=1).copy()  # x fastest, as VTK's points
    arr = numpy_support.numpy_to_vtk(vec, deep=1)
    arr.SetName("velocity")
    image.GetPointData().SetVectors(arr)

    def run(pos, dt, steps):
        points = vtk.vtkPoints()
        for z, y, x in pos:
            points.InsertNextPoint(x, y, z)
        seeds = vtk.vtkPolyData()
        seeds.SetPoints(points)
        tracer = vtk.vtkStreamTracer()
        tracer.SetInputData(image)
        tracer.SetSourceData(seeds)
        tracer.SetIntegrator(vtk.vtkRungeKutta4())
        tracer.SetIntegrationDirectionToForward()
        tracer.SetIntegrationStepUnit(vtk.vtkStreamTracer.LENGTH_UNIT)
        # A fixed step in length: the same order of displacement per step as
        # ft_advect's dt times the flow's speed (about 2).
        tracer.SetInitialIntegrationStep(2 * dt)
        tracer.SetMaximumPropagation(1e9)
        tracer.SetMaximumNumberOfSteps(steps)
        tracer.SetTerminalSpeed(1e-12)
        tracer.Update()
        out = tracer.GetOutput()
        # Steps: the points of every line but its first.
        return out.GetNumberOfPoints() - out.GetNumberOfCells()

    return run


# --- the field and the rounds ---------------------------------------------------

def abc_field(n):
    h = 2 * np.pi / (n - 1)
    g = np.arange(n) * h
    z, y, x = np.meshgrid(g, g, g, indexing="ij")
    A, B, C = np.sqrt(3), np.sqrt(2), 1.0
    u = A * np.sin(z) + C * np.cos(y)
    v = B * np.sin(x) + A * np.cos(z)
    w = C * np.sin(y) + B * np.cos(x)
    return u.copy(), v.copy(), w.copy(), h


def timed(fn):
    w0, c0 = time.perf_counter(), cpu_now()
    steps = fn()
    return steps, time.perf_counter() - w0, cpu_now() - c0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default="build")
    ap.add_argument("--n", type=int, default=32)
    ap.add_argument("--particles", type=int, default=20000)
    ap.add_argument("--steps", type=int, default=200)
    ap.add_argument("--vtk-particles", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    lib = Library(args.lib)
    u, v, w, h = abc_field(args.n)
    rng = np.random.default_rng(1)
    start = 1 + 4 * rng.random((args.particles, 3))
    dt = 0.01
    t1 = args.steps * dt
    numba, serial, parallel = numba_tracers()
    cores = os.cpu_count()
    vtk_run = vtk_tracer(u, v, w, h)
    r = 1 / h

    # Warm up (numba compiles here).
    serial(u, v, w, r, start[:64].copy(), dt, 4)
    parallel(u, v, w, r, start[:64].copy(), dt, 4)
    lib.advect(u, v, w, h, start[:64].copy(), 4 * dt, dt, 1)

    runs = {
        "ft_advect, 1 thread": lambda: lib.advect(u, v, w, h, start.copy(), t1, dt, 1),
        "numba, 1 thread": lambda: serial(u, v, w, r, start.copy(), dt, args.steps),
        f"ft_advect, {cores} threads": lambda: lib.advect(u, v, w, h, start.copy(), t1, dt, -1),
        f"numba prange, {cores} threads": lambda: parallel(u, v, w, r, start.copy(), dt, args.steps),
        "vtkStreamTracer RK4, 1 thread": lambda: vtk_run(start[:args.vtk_particles], dt, args.steps),
    }
    numba.set_num_threads(cores)
    results = {k: [] for k in runs}
    for _ in range(args.rounds):
        for name, fn in runs.items():
            steps, wall, cpu = timed(fn)
            results[name].append((1e9 * wall / steps, 1e9 * cpu / steps, steps))
    print(f"3-D steady ABC field, {args.n}^3 float64 nodes, RK4 dt {dt}, "
          f"{args.particles} particles ({args.vtk_particles} for VTK), up to {args.steps} steps; "
          f"median of {args.rounds} interleaved rounds")
    print(f"{'tracer':34s} {'ns/step wall':>13s} {'ns/step cpu':>12s} {'steps':>10s}")
    med = {}
    for name, rows in results.items():
        walls = sorted(x[0] for x in rows)
        cpus = sorted(x[1] for x in rows)
        med[name] = walls[len(walls) // 2]
        print(f"{name:34s} {walls[len(walls) // 2]:13.2f} {cpus[len(cpus) // 2]:12.2f} {rows[0][2]:10d}")
    one, allc = "ft_advect, 1 thread", f"ft_advect, {cores} threads"
    print(f"numba / ft_advect, 1 thread:  {med['numba, 1 thread'] / med[one]:.2f}x")
    print(f"numba prange / ft_advect, all cores: {med[f'numba prange, {cores} threads'] / med[allc]:.2f}x")
    print(f"vtkStreamTracer / ft_advect, 1 thread: {med['vtkStreamTracer RK4, 1 thread'] / med[one]:.1f}x")


if __name__ == "__main__":
    sys.exit(main())

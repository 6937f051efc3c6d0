"""The three plain exports called directly through ctypes, one call, no
chunks and no threads: the reference the package's runs are compared with."""

import numpy as np

from gridkernels._loader import library
from helpers import double_gyre

EULER, HEUN, RASTERIZE = "explicit_euler", "flowtrace", "flowtrace_rasterize"
MARGIN = {EULER: 1.0, HEUN: 1.5, RASTERIZE: 1.5}


def plain(method, field, ys, xs, step, max_steps, *, tol=1e-4, backward=0,
          raster=None):
    """Copies of ys, xs (and raster) traced by one plain call; returns
    (ys, xs) or (ys, xs, raster)."""
    ys = np.array(ys, dtype=np.float64)
    xs = np.array(xs, dtype=np.float64)
    planes = [p.ctypes.data for p in field.planes()]
    head = planes + [ys.ctypes.data, xs.ctypes.data, ys.size, step,
                     field.n_rows, field.n_cols, backward]
    fn = getattr(library("flowtrace"), method)
    if method == EULER:
        fn(*head, max_steps)
        return ys, xs
    if method == HEUN:
        fn(*head, tol, max_steps)
        return ys, xs
    raster = (np.zeros(field.shape, dtype=np.uint8) if raster is None
              else raster.copy())
    fn(*head, tol, raster.ctypes.data, max_steps)
    return ys, xs, raster


def trajectory(method, field, y, x, step, max_steps, *, tol=1e-4,
               backward=0):
    """Every position one seed's trace passes, from plain calls of 1, 2,
    ... iterations: the seed, then the position after every Euler
    iteration, or after every Heun iteration that moved it (told by a
    change of position: for fields where accepted steps move), up to the
    first position outside the domain. A seed outside is not traced: no
    positions. (Slow: for short traces.)"""
    points = []
    if inside(method, field, y, x):
        points.append((y, x))
    for k in range(1, max_steps + 1):
        if not points or not inside(method, field, *points[-1]):
            break
        ys, xs = plain(method, field, [y], [x], step, k, tol=tol,
                       backward=backward)[:2]
        p = (ys[0], xs[0])
        if method == EULER or bits_differ(p, points[-1]):
            points.append(p)
    return np.array(points, dtype=np.float64).reshape(-1, 2)


def inside(method, field, y, x):
    m = MARGIN[method]
    return 0 <= y <= field.n_rows - m and 0 <= x <= field.n_cols - m


def bits_differ(p, q):
    return np.array(p).view(np.uint64).tolist() != \
        np.array(q).view(np.uint64).tolist()


def random_seeds(field, n, margin, rng_seed=1, spill=0.0):
    """n seeds spread over the domain (and `spill` beyond each edge)."""
    rng = np.random.default_rng(rng_seed)
    ys = rng.uniform(-spill, field.n_rows - margin + spill, n)
    xs = rng.uniform(-spill, field.n_cols - margin + spill, n)
    return ys, xs


def drifting_gyre():
    """A double gyre with a drift along x: some traces circle, some leave
    through the far column edge, some stall at it."""
    return double_gyre(drift=1.5)

"""Randomised calls of every public function (the plots too, when
matplotlib is there) with mixed valid and hostile arguments, each in a
forked child, so that a crash is a finding and not the end of the run.

Every array of a case lives in one random-filled byte canvas, with gaps
between the arrays. After each call:
  - a raise must be TypeError, ValueError or MemoryError whose message
    starts with the name of an argument, and leave the canvas
    byte-identical;
  - a return must leave every byte of the canvas outside the outputs
    unchanged, and give the same bytes as the same call on fresh copies
    of the arguments on one thread; a Streamlines result must also give
    its lines through slices, refuse an index past its end, and have as
    its first line what its first seed traced alone gives.

    python random_calls.py [--seed S] [--cases N] [--verbose]

prints one line per finding and "N cases, K findings" last; the exit
status is 1 when there is a finding.
"""

import argparse
import json
import math
import os
import re
import signal
import sys

import numpy as np

import gridkernels as gk
from gridkernels import grids

ALLOWED = ("TypeError", "ValueError", "MemoryError")
CASE_SECONDS = 20  # a case still running then is a hang (SIGALRM)
LONG_SECONDS = 2  # a case that may validly run long is stopped then

ADVECT_PARAMETERS = ("field", "points", "t0", "t1", "method", "dt", "rtol",
                     "atol", "dt_min", "dt_max", "max_steps", "workers",
                     "progress", "window")
FLOW_MAP_PARAMETERS = ("field", "t0", "T", "grid", "method", "dt", "rtol",
                       "atol", "dt_min", "dt_max", "max_steps", "workers",
                       "progress")
PARAMETERS = {
    "explicit_euler": ("field", "ys", "xs", "step", "max_steps", "backward",
                       "workers", "progress"),
    "flowtrace": ("field", "ys", "xs", "step", "tol", "max_steps",
                  "backward", "workers", "progress"),
    "flowtrace_rasterize": ("field", "ys", "xs", "step", "tol", "max_steps",
                            "raster", "backward", "workers", "progress"),
    "streamlines": ("field", "ys", "xs", "step", "max_steps", "tol",
                    "backward", "both_directions", "workers", "max_points",
                    "progress"),
    "extract_mask": ("image", "seeds", "neighbors", "contrast", "dark_level",
                     "labels", "mask", "connectivity", "workers"),
    "extract_mask_er": ("image", "ref_image", "seeds", "neighbors",
                        "contrast", "labels", "mask", "connectivity",
                        "workers"),
    "cell_field_from_nodes": ("u", "v"),
    "neighbor_table": ("shape", "connectivity"),
    "CellField": gk.PLANE_NAMES + ("n_rows", "n_cols"),
    "Field": ("u", "v", "w", "times", "spacing", "origin", "coords"),
    "advect": ADVECT_PARAMETERS,
    "pathlines": ADVECT_PARAMETERS,
    "flow_map": FLOW_MAP_PARAMETERS,
    "ftle": FLOW_MAP_PARAMETERS + ("delta",),
}
OUTPUTS = {"ys", "xs", "raster", "labels", "mask"}

# The plots, when matplotlib is there: they only read their arguments (the
# whole canvas must keep its bytes) and return artists, not compared.
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from gridkernels import plot
except ImportError:
    plot = None
PLOTS = {
    "plot.streamplot": ("field", "seeds", "step", "max_steps", "tol",
                        "max_points", "workers", "max_segments"),
    "plot.raster": ("raster",),
    "plot.regions": ("image", "labels", "mask"),
    "plot.velocity": ("field", "ys", "xs"),
    "plot.pathlines": ("lines", "color_by", "max_segments"),
}
if plot is not None:
    PARAMETERS.update(PLOTS)


class Canvas:
    """One random-filled byte buffer that every array of a case is cut
    from, with a random gap before each, so that a write out of bounds
    changes a byte no array owns."""

    def __init__(self, rng, size=1 << 21):
        self.rng = rng
        self.bytes = rng.integers(0, 256, size, dtype=np.uint8)
        self.used = 64

    def take(self, nbytes, align=64, misalign=0):
        start = self.used + int(self.rng.integers(8, 64))
        start = -(-start // align) * align + misalign
        if start + nbytes + 64 > self.bytes.size:  # full: off the canvas
            return np.zeros(nbytes + align, np.uint8)[misalign:][:nbytes]
        self.used = start + nbytes
        return self.bytes[start:start + nbytes]

    def array(self, values, dtype=None, misalign=0):
        """A C-contiguous copy of `values` on the canvas."""
        values = np.asarray(values, dtype=dtype)
        if values.nbytes > self.bytes.size or values.dtype.hasobject:
            return values  # a huge view, or objects: kept as they are
        raw = self.take(values.nbytes, misalign=misalign)
        a = raw.view(values.dtype).reshape(values.shape) if values.size \
            else np.ndarray(values.shape, values.dtype, raw.data)
        a[...] = values
        return a

    def snapshot(self):
        return self.bytes.copy()


# --- hostile variants of an array ----------------------------------------

def hostile_array(rng, canvas, a, name):
    """A variant of the canvas array `a` that a careful wrapper must
    either reject naming `name` or handle exactly."""
    if a.nbytes > canvas.bytes.size:  # already a huge view: left so
        return "huge view kept", a
    kind = rng.choice(HOSTILE_KINDS)
    return kind, HOSTILE[kind](rng, canvas, np.ndarray.view(a, np.ndarray))


def _strided(rng, canvas, a):
    wide = canvas.array(np.repeat(a.reshape(-1), 2).reshape(a.shape[:-1] + (
        2 * a.shape[-1],)) if a.ndim else a)
    return wide[..., ::2] if a.ndim else wide


def _reversed(rng, canvas, a):
    b = canvas.array(a)
    return b[::-1] if b.ndim else b


def _misaligned(rng, canvas, a):
    return canvas.array(a, misalign=int(rng.integers(1, a.itemsize))
                        if a.itemsize > 1 else 0)


def _read_only(rng, canvas, a):
    b = canvas.array(a)
    b.flags.writeable = False
    return b


def _other_dtype(rng, canvas, a):
    dtype = rng.choice([np.float32, np.float64, np.int64, np.uint64,
                        np.int16, np.uint8, np.bool_, np.complex128,
                        np.dtype(">f8"), np.dtype(">u8"), np.object_])
    return canvas.array(a.astype(dtype)) if dtype is not np.object_ \
        else a.astype(object)


def _zero_dim(rng, canvas, a):
    return canvas.array(a.reshape(-1)[:1].reshape(())) if a.size else \
        canvas.array(np.zeros((), a.dtype))


def _empty(rng, canvas, a):
    return canvas.array(np.zeros((0,) + a.shape[1:], a.dtype))


def _extra_axes(rng, canvas, a):
    return canvas.array(a.reshape((1,) * int(rng.integers(1, 4)) + a.shape))


def _flattened(rng, canvas, a):
    return canvas.array(a.reshape(-1))


def _transposed(rng, canvas, a):
    return canvas.array(a.T).T


def _huge_shape(rng, canvas, a):
    """An array whose shape claims far more than its bytes: zero strides
    (numpy's broadcast_to), or a size-0 array with an enormous axis."""
    if rng.random() < 0.5 and a.size:
        return np.broadcast_to(canvas.array(a.reshape(-1)[:1]),
                               (1 << 40,) + a.shape[1:])
    return canvas.array(np.zeros((0, 1 << 40), a.dtype)) if a.ndim > 1 \
        else np.zeros((0,), a.dtype)


def _list(rng, canvas, a):
    return a.tolist()


def _scalar(rng, canvas, a):
    return a.reshape(-1)[0] if a.size else a.dtype.type(0)


def _none(rng, canvas, a):
    return None


class Pretender:
    """Not an array, but has what a wrapper might read from one."""

    def __init__(self, a):
        self.shape, self.dtype, self.ndim = a.shape, a.dtype, a.ndim
        self.size, self.nbytes = a.size, a.nbytes
        self.__array_interface__ = dict(
            shape=(1 << 30,), typestr=a.dtype.str, version=3,
            data=(a.ctypes.data, False))


class LyingShape(np.ndarray):
    """An ndarray subclass whose shape, size and nbytes lie upwards."""

    @property
    def shape(self):
        return tuple(s * 1000 for s in np.ndarray.shape.__get__(self))

    @property
    def size(self):
        return np.ndarray.size.__get__(self) * 1000

    @property
    def nbytes(self):
        return np.ndarray.nbytes.__get__(self) * 1000


class LyingData(np.ndarray):
    """An ndarray subclass whose ctypes.data points elsewhere."""

    @property
    def ctypes(self):
        class C:
            data = 8
        return C()


def _pretender(rng, canvas, a):
    return Pretender(canvas.array(a))


def _lying_shape(rng, canvas, a):
    return canvas.array(a).view(LyingShape)


def _lying_data(rng, canvas, a):
    return canvas.array(a).view(LyingData)


def _masked(rng, canvas, a):
    """A masked array, some elements masked (or none): always refused."""
    b = canvas.array(a)
    return np.ma.MaskedArray(b, mask=rng.random(b.shape) < 0.3)


def _with_nan(rng, canvas, a):
    b = canvas.array(a)
    if b.dtype.kind == "f" and b.size:
        b.reshape(-1)[rng.integers(0, b.size)] = rng.choice(
            [np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324, -0.0])
    elif b.dtype.kind in "ui" and b.size:
        b.reshape(-1)[rng.integers(0, b.size)] = np.iinfo(b.dtype).max
    return b


HOSTILE = {
    "strided": _strided, "reversed": _reversed, "misaligned": _misaligned,
    "read-only": _read_only, "other dtype": _other_dtype,
    "0-d": _zero_dim, "empty": _empty, "extra axes": _extra_axes,
    "flattened": _flattened, "transposed": _transposed,
    "huge shape": _huge_shape, "list": _list, "numpy scalar": _scalar,
    "None": _none, "pretender": _pretender, "lying shape": _lying_shape,
    "lying data": _lying_data, "masked": _masked, "extreme value": _with_nan,
}
HOSTILE_KINDS = sorted(HOSTILE)

HOSTILE_SCALARS = [
    0, 1, -1, -2, 2, 3, 7, 2**31, 2**31 - 1, -(2**31), 2**32, 2**63, 2**64,
    2**64 - 1, -(2**64), 10**400, 0.0, -0.0, 0.5, 1e-300, 1e300, 5e-324,
    math.nan, math.inf, -math.inf, True, False, np.True_, np.int8(-1),
    np.uint64(2**64 - 1), np.float32(3.5), np.float16(65504), np.int64(5),
    np.longdouble("1e4000") if np.finfo(np.longdouble).max > 1e308 else 1e308,
    1j, "3", b"\x01", None, [1], (2,), np.array(2.0), np.array([2.0]),
    object(),
    # Durations and instants (an np.timedelta64 is a numpy integer), and
    # reals whose inverse or multiples overflow.
    np.timedelta64(5, "s"), np.timedelta64(1, "M"), np.timedelta64("NaT"),
    np.datetime64("2020-01-01"), 1e-310, 1e308,
]


def hostile_scalar(rng):
    return HOSTILE_SCALARS[int(rng.integers(len(HOSTILE_SCALARS)))]


def hostile_workers(rng):
    return [0, -1, -2, 1, 2, 3, 7, 65536, 65537, 2**40, 10**100, 1.0, None,
            True, np.int32(2)][int(rng.integers(15))]


# --- the base cases --------------------------------------------------------

def field_planes(rng, canvas, n_rows, n_cols, kind):
    """The eight planes of a field on the canvas: random ("random"), a
    uniform flow that every seed leaves ("leaving"), or zero ("still")."""
    shape = (max(n_rows - 1, 0), max(n_cols - 1, 0))
    planes = {}
    for name in gk.PLANE_NAMES:
        if kind == "random":
            values = rng.uniform(-2, 2, shape)
        elif kind == "leaving":
            values = np.full(shape, 1.0 if name in ("u0", "v0") else 0.0)
        else:
            values = np.zeros(shape)
        planes[name] = canvas.array(values, np.float64)
    return planes


def tracer_case(rng, canvas, function):
    n_rows, n_cols = [int(rng.choice([0, 1, 2, 3, 6, 9])) for _ in range(2)]
    if rng.random() < 0.8:
        n_rows, n_cols = max(n_rows, 2), max(n_cols, 2)
    kind = str(rng.choice(["random", "leaving", "still"]))
    planes = field_planes(rng, canvas, n_rows, n_cols, kind)
    field = gk.CellField(*planes.values(), n_rows=n_rows, n_cols=n_cols)
    n = int(rng.choice([0, 1, 2, 5, 33, 700]))
    edge = [0.0, -0.0, n_rows - 1.0, n_cols - 1.0, n_rows - 1.5,
            n_cols - 1.5, -1e-300, np.nextafter(n_rows - 1.0, 9.0)]
    ys = rng.uniform(-0.5, n_rows - 0.5, n)
    xs = rng.uniform(-0.5, n_cols - 0.5, n)
    for k in range(n):
        if rng.random() < 0.2:
            ys[k], xs[k] = rng.choice(edge), rng.choice(edge)
    args = {"field": field, "ys": canvas.array(ys), "xs": canvas.array(xs),
            "step": float(rng.choice([0.25, 1.0, 0.01, -0.5])),
            "max_steps": int(rng.choice([0, 1, 10, 200]))}
    if function in ("flowtrace", "flowtrace_rasterize") or (
            function == "streamlines" and rng.random() < 0.5):
        args["tol"] = float(rng.choice([1e-3, 1e-1, 1e-9]))
    if function == "flowtrace_rasterize" and rng.random() < 0.7:
        args["raster"] = canvas.array(
            rng.integers(0, 3, (n_rows, n_cols)).astype(np.uint8))
    if rng.random() < 0.3:
        args["backward"] = int(rng.choice([0, 1, -1, 2, 128]))
    args["workers"] = int(rng.choice([1, 1, 2, 3, -1]))
    if function == "streamlines":
        if rng.random() < 0.3:
            args["both_directions"] = True
        if rng.random() < 0.4:
            args["max_points"] = int(rng.choice([1, 2, 5, 150, 1000]))
    # Leave huge budgets to fields that every seed leaves, so that a case
    # ends (a valid call of 2**64 iterations on a still field would not).
    if kind == "leaving" and n_rows >= 2 and rng.random() < 0.3:
        args["step"], args["max_steps"] = 0.5, int(
            rng.choice([2**32, 2**63, 2**64 - 1]))
    return field_to_planes(args, planes)


def field_to_planes(args, planes):
    args["_planes"] = planes
    return args


def region_case(rng, canvas, function):
    ndim = int(rng.choice([0, 1, 2, 2, 3, 4, 6]))
    shape = tuple(int(rng.integers(1, 7 if ndim < 4 else 3))
                  for _ in range(ndim))
    levels = rng.choice([2, 16, 256])
    image = canvas.array(rng.integers(0, levels, shape).astype(np.uint8))
    size = image.size
    n_seeds = int(rng.choice([0, 1, 3, min(size, 20)]))
    seeds = rng.integers(0, size, n_seeds).astype(np.uint64)
    args = {"image": image}
    if function == "extract_mask_er":
        args["ref_image"] = image if rng.random() < 0.3 else canvas.array(
            rng.integers(0, 256, shape).astype(np.uint8))
    if ndim and rng.random() < 0.3:
        args["seeds"] = canvas.array(np.stack(np.unravel_index(
            seeds.astype(np.intp), shape), axis=1).astype(
                rng.choice([np.int64, np.uint16, np.int8, np.uint64])))
    else:
        args["seeds"] = canvas.array(seeds)
    connectivity = int(rng.choice(connectivities(ndim)))
    if ndim in (1, 2, 3) and rng.random() < 0.5:
        args["neighbors"] = canvas.array(gk.neighbor_table(shape,
                                                           connectivity))
    else:
        args["neighbors"] = None
        if rng.random() < 0.6:
            args["connectivity"] = connectivity
    args["contrast"] = float(rng.choice([2.0**-10, 0.01, 0.5, 0.0, -1.0]))
    if function == "extract_mask":
        args["dark_level"] = float(rng.choice([0.0, 50.0, 255.0]))
    for name, dtype in (("labels", np.int16), ("mask", np.uint8)):
        if rng.random() < 0.7:
            args[name] = canvas.array(
                rng.integers(-3 if name == "labels" else 0, 3,
                             shape).astype(dtype))
    args["workers"] = int(rng.choice([1, 1, 2, 3, -1]))
    return args


def connectivities(ndim):
    """The connectivities of an ndim-D grid (0, none, for a 0-D one)."""
    return grids.connectivities(ndim) or [0]


def builder_case(rng, canvas, function):
    if function == "neighbor_table":
        ndim = int(rng.choice([1, 2, 3]))
        return {"shape": tuple(int(rng.integers(1, 6)) for _ in range(ndim)),
                "connectivity": int(rng.choice(connectivities(ndim)))}
    if function == "cell_field_from_nodes":
        shape = (int(rng.integers(2, 7)), int(rng.integers(2, 7)))
        return {"u": canvas.array(rng.uniform(-1, 1, shape)),
                "v": canvas.array(rng.uniform(-1, 1, shape))}
    n_rows, n_cols = int(rng.integers(1, 6)), int(rng.integers(1, 6))
    args = field_planes(rng, canvas, n_rows, n_cols, "random")
    if rng.random() < 0.5:
        args.update(n_rows=n_rows, n_cols=n_cols)
    return args


def plot_case(rng, canvas, function):
    """Valid arguments of a plot function, from those of the kernels."""
    if function == "plot.pathlines":
        args = advect_case(rng, canvas, "pathlines")
        a = {k: v for k, v in args.items() if not k.startswith("_")}
        if args["field"].ndim == 3:  # plain axes draw 2-D lines only
            a = dict(field=gk.Field(np.zeros((2, 2)), np.zeros((2, 2))),
                     points=np.zeros((0, 2)), t0=0.0, t1=0.0, dt=1.0)
        lines = gk.pathlines(**a)
        return {"lines": lines,
                "color_by": rng.choice(["time", "speed", None]),
                "max_segments": int(rng.choice([0, 1, 7, 20000]))}
    if function in ("plot.streamplot", "plot.velocity"):
        args = tracer_case(rng, canvas, "streamlines")
        args = {k: v for k, v in args.items()
                if k in PLOTS[function] or k == "_planes"}
        if function == "plot.streamplot":
            seeds = rng.uniform(-0.5, 6, (int(rng.integers(0, 9)), 2))
            args["seeds"] = canvas.array(seeds)
            args["max_steps"] = min(args["max_steps"], 60)
            if rng.random() < 0.3:
                args["max_segments"] = int(rng.choice([0, 1, 7, 100]))
        return args
    shape = (int(rng.integers(1, 6)), int(rng.integers(1, 6)))
    if function == "plot.raster":
        return {"raster": canvas.array(rng.integers(0, 2, shape).astype(
            np.uint8))}
    return {"image": canvas.array(rng.integers(0, 256, shape).astype(
                np.uint8)),
            "labels": canvas.array(rng.integers(-1, 4, shape).astype(
                np.int16)),
            "mask": canvas.array(rng.integers(0, 2, shape).astype(np.uint8))}


def node_field_case(rng, canvas):
    """Arguments of gk.Field: 2-D or 3-D, steady or a series, float32 or
    float64, uniform axes or coordinates (some descending), and a land
    mask of NaN now and then."""
    ndim = int(rng.choice([2, 3]))
    shape = tuple(int(rng.integers(2, 6)) for _ in range(ndim))
    n_times = int(rng.choice([0, 2, 3, 6]))
    dtype = rng.choice([np.float32, np.float64])
    full = ((n_times,) if n_times else ()) + shape
    args = {}
    for name in ("u", "v", "w")[:ndim]:
        values = rng.uniform(-2, 2, full)
        if rng.random() < 0.1:
            values.reshape(-1)[rng.integers(values.size)] = np.nan
        args[name] = canvas.array(values.astype(dtype))
    if n_times:
        args["times"] = canvas.array(np.cumsum(rng.uniform(0.1, 2, n_times)))
    if rng.random() < 0.5:
        coords = []
        for n in shape:
            c = np.cumsum(rng.uniform(0.2, 2.0, n))
            coords.append(canvas.array(c[::-1] if rng.random() < 0.3 else c))
        args["coords"] = tuple(coords)
    else:
        args["spacing"] = float(rng.choice([1.0, 0.5, -0.25, 3.0]))
        if rng.random() < 0.5:
            args["origin"] = tuple(rng.uniform(-3, 3, ndim))
    return args


def advect_case(rng, canvas, function):
    """Valid arguments of advect or pathlines: a field, points in and
    around it, times within its series, a method and a step size that keep
    the steps few."""
    field_args = node_field_case(rng, canvas)
    field = gk.Field(**field_args)
    n = int(rng.choice([0, 1, 3, 40]))
    low = np.array([b[0] for b in field.bounds])
    high = np.array([b[1] for b in field.bounds])
    points = rng.uniform(low - 0.3, high + 0.3, (n, field.ndim))
    if field.steady:
        t0, t1 = 0.0, float(rng.choice([2.0, -2.0, 0.0]))
    else:
        first, last = field.times[0], field.times[-1]
        t0 = float(rng.uniform(first, last))
        t1 = float(rng.choice([first, last, rng.uniform(first, last),
                               last + 1.0]))
        if rng.random() < 0.3:
            t0 = canvas.array(rng.uniform(first, last, n))
    method = str(rng.choice(["euler", "rk4", "heun", "rk45"]))
    args = {"field": field, "points": canvas.array(points), "t0": t0,
            "t1": t1, "method": method}
    span = max(abs(t1 - np.min(t0, initial=t1)), abs(t1 - np.max(
        t0, initial=t1)), 1e-3)
    if method in ("euler", "rk4") or rng.random() < 0.5:
        args["dt"] = span / float(rng.choice([1, 7, 50]))
    if method == "rk45" and rng.random() < 0.5:
        args["rtol"], args["atol"] = float(rng.choice([1e-3, 1e-8])), 1e-6
    if method == "heun":
        args["atol"] = float(rng.choice([1e-2, 1e-4]))
    if method in ("heun", "rk45") and rng.random() < 0.3:
        args["dt_min"] = span * 1e-4
    args["max_steps"] = int(rng.choice([1, 5, 300]))
    args["workers"] = int(rng.choice([1, 1, 2, 3, -1]))
    if not field.steady and rng.random() < 0.5:
        args["window"] = int(rng.choice([2, 3, 4]))
    args["_field_args"] = field_args
    return args


def flow_map_case(rng, canvas, function):
    """Valid arguments of flow_map or ftle: a field, a seed grid (the
    field's nodes, or coordinates in and around it), a span within its
    series, few steps."""
    field_args = node_field_case(rng, canvas)
    field = gk.Field(**field_args)
    args = {"field": field, "_field_args": field_args}
    if rng.random() < 0.6:
        grid = []
        for low, high in field.bounds:
            n = int(rng.choice([2, 3, 5]))
            c = np.linspace(low - 0.2, high + 0.2, n)
            grid.append(canvas.array(c[::-1] if rng.random() < 0.3 else c))
        args["grid"] = tuple(grid)
    if field.steady:
        args["t0"], args["T"] = 0.0, float(rng.choice([1.5, -1.5]))
    else:
        first, last = field.times[0], field.times[-1]
        t0 = float(rng.uniform(first, last))
        args["t0"] = t0
        args["T"] = float(rng.choice([last - t0, first - t0,
                                      (last - t0) / 2])) or 1.0
        if function == "ftle" and rng.random() < 0.3:
            args["t0"] = [first, t0]
            args["T"] = float(last - t0) or 1.0
    args["method"] = str(rng.choice(["euler", "rk4", "heun", "rk45"]))
    args["dt"] = abs(args["T"]) / float(rng.choice([1, 7, 20]))
    args["max_steps"] = int(rng.choice([1, 5, 100]))
    args["workers"] = int(rng.choice([1, 2, 3, -1]))
    if function == "ftle" and rng.random() < 0.4:
        args["delta"] = float(rng.choice([1e-3, 0.1]))
    return args


def base_case(rng, canvas, function):
    if function in ("flow_map", "ftle"):
        return flow_map_case(rng, canvas, function)
    if function == "Field":
        return node_field_case(rng, canvas)
    if function in ("advect", "pathlines"):
        return advect_case(rng, canvas, function)
    if function.startswith("plot."):
        return plot_case(rng, canvas, function)
    if function in ("explicit_euler", "flowtrace", "flowtrace_rasterize",
                    "streamlines"):
        return tracer_case(rng, canvas, function)
    if function in ("extract_mask", "extract_mask_er"):
        return region_case(rng, canvas, function)
    return builder_case(rng, canvas, function)


# --- mutations ---------------------------------------------------------------

def overlap_with(rng, canvas, args, name):
    """An output that shares bytes with another array argument."""
    others = [(k, v) for k, v in arrays_of(args).items() if k != name]
    if not others:
        return None
    other_name, other = others[int(rng.integers(len(others)))]
    target = args[name]
    # (An object array, which a hostile value may have made, has no bytes
    # to share: numpy refuses to view its pointers.)
    raw = other.reshape(-1).view(np.uint8) if (
        other.flags.c_contiguous and not other.dtype.hasobject) else None
    if raw is None or raw.size == 0 or target.size == 0:
        return None
    need = target.nbytes
    shift = int(rng.integers(0, max(raw.size - 1, 1)))
    shift -= shift % target.itemsize
    base = raw[shift:]
    if base.size < need:
        return None
    return f"view of {other_name}", base[:need].view(target.dtype).reshape(
        target.shape)


def mutate(rng, canvas, function, args):
    """Change one or two arguments for the worse; returns their names
    with what was done."""
    names = [p for p in PARAMETERS[function] if p != "field"]
    if "field" in args and rng.random() < 0.15:
        return [("field", mutate_field(rng, canvas, args))]
    done = []
    for _ in range(int(rng.choice([1, 1, 2]))):
        name = names[int(rng.integers(len(names)))]
        value = args.get(name)
        if isinstance(value, np.ndarray) and rng.random() < 0.85:
            if name in OUTPUTS and rng.random() < 0.3:
                made = overlap_with(rng, canvas, args, name)
                if made:
                    args[name] = made[1]
                    done.append((name, made[0]))
                    continue
            kind, args[name] = hostile_array(rng, canvas, value, name)
            done.append((name, kind))
        elif name == "workers":
            args[name] = hostile_workers(rng)
            done.append((name, repr(args[name])))
        elif name == "seeds" and "image" in args and rng.random() < 0.5:
            args[name] = hostile_seeds(rng, canvas, args)
            done.append((name, "hostile seeds"))
        elif name == "shape":
            args[name] = [(1 << 40, 1 << 40), (0, 3), (3,) * 4, (), 5,
                          (2.0, 2), (-1, 3), None, (2**64, 1), "ab",
                          (True, 2)][int(rng.integers(11))]
            done.append((name, repr(args[name])))
        else:
            args[name] = hostile_scalar(rng)
            done.append((name, repr(args[name])))
    return done


def may_run_long(args):
    """Whether a valid call of this case may take very long: a budget of
    more than LONG iterations per seed (only cases that every seed leaves
    at once get one unmutated)."""
    steps = args.get("max_steps")
    if "_field_args" in args and steps is None:
        return True  # advect without a step limit, dt or rtol mutated
    return isinstance(steps, (int, np.integer)) and not isinstance(
        steps, (bool, np.bool_)) and steps > LONG


LONG = 10**5


def hostile_seeds(rng, canvas, args):
    image = args["image"]
    size, ndim = image.size, image.ndim
    choice = int(rng.integers(6))
    if choice == 0:
        return canvas.array(np.full(32768, 0, np.uint64))
    if choice == 1:
        return canvas.array(np.array([size, 2**64 - 1], np.uint64))
    if choice == 2:
        return canvas.array(np.full((2, ndim), -1, np.int64))
    if choice == 3:
        return canvas.array(np.full((1, ndim), 2**62, np.int64))
    if choice == 4:
        return canvas.array(np.zeros((3, ndim + 1), np.int64))
    return canvas.array(np.zeros((2, ndim), np.float64))


def mutate_node_field(rng, args):
    """A field argument of advect that is no Field, or a Field whose
    attributes were changed past __setattr__."""
    components = [v for k, v in args["_field_args"].items()
                  if k in ("u", "v", "w")]
    choice = int(rng.integers(4))
    if choice == 0:
        args["field"] = None
        return "None"
    if choice == 1:
        args["field"] = tuple(components)
        return "tuple of components"
    if choice == 2:
        args["field"] = gk.cell_field_from_nodes(np.zeros((3, 3)),
                                                 np.zeros((3, 3)))
        return "a CellField"
    field = args["field"]
    object.__setattr__(field, "shape", tuple(n * 1000 for n in field.shape))
    return "node counts set past __setattr__"


def mutate_field(rng, canvas, args):
    """A field argument that is no checked field, or a checked field
    whose arrays changed behind its back."""
    if "_field_args" in args:
        return mutate_node_field(rng, args)
    planes = args["_planes"]
    choice = int(rng.integers(5))
    if choice == 0:
        args["field"] = None
        return "None"
    if choice == 1:
        args["field"] = tuple(planes.values())
        return "tuple of planes"
    field = args["field"]
    if choice == 2:
        for p in field.planes():
            try:
                p.flags.writeable = True
                p.shape = (p.size,)
            except (ValueError, AttributeError):
                pass
        return "plane views reshaped and made writeable"
    if choice == 3:
        try:
            object.__setattr__(field, "n_rows", field.n_rows * 1000 + 5)
            object.__setattr__(field, "n_cols", field.n_cols * 1000 + 5)
        except (AttributeError, TypeError):
            pass
        return "node counts set past __setattr__"
    try:
        object.__setattr__(field, "u0", np.zeros((1, 1)))
    except (AttributeError, TypeError):
        pass
    return "plane replaced past __setattr__"


def arrays_of(args):
    return {k: v for k, v in args.items()
            if isinstance(v, np.ndarray) and not k.startswith("_")}


# --- running a case ----------------------------------------------------------

def call(function, args):
    a = {k: v for k, v in args.items() if not k.startswith("_")}
    if function in ("CellField", "Field"):
        return getattr(gk, function)(**a)
    if function == "plot.velocity":
        return plot.velocity(**a)
    if function.startswith("plot."):
        figure, ax = plt.subplots()
        try:
            return getattr(plot, function[5:])(ax, **a)
        finally:
            plt.close(figure)
    return getattr(gk, function)(**a)


def fresh(value):
    """A clean copy of an argument for the reference call."""
    if isinstance(value, np.ndarray) and value.nbytes < (1 << 26):
        return np.array(value, copy=True, order="C", subok=True)
    return value


def result_bytes(result):
    """Every byte of a result, as a list of (name, bytes) pairs."""
    if isinstance(result, tuple):
        return [b for r in result for b in result_bytes(r)]
    if isinstance(result, gk.Streamlines):
        return [r.tobytes() for r in (result.points, result.offsets,
                                      result.codes, result.iterations)]
    if isinstance(result, gk.Pathlines):
        return [r.tobytes() for r in (result.points, result.times,
                                      result.offsets, result.codes,
                                      result.steps)]
    if isinstance(result, gk.Field):
        return [repr(result).encode()] + [c.tobytes() for c in
                                          result.coords] + [
            w.tobytes() for w in result.window(0, result.n_snapshots)]
    if isinstance(result, gk.CellField):
        return [p.tobytes() for p in result.planes()] + [
            repr(result.shape).encode()]
    if isinstance(result, np.ndarray):
        return [result.tobytes()]
    return [repr(result).encode()]


def byte_ranges(arrays):
    """The bytes [start, end) of the canvas that each array may write."""
    ranges = []
    for a in arrays:
        if not isinstance(a, np.ndarray) or a.size == 0:
            continue
        low, high = np.byte_bounds(np.ndarray.view(a, np.ndarray))
        ranges.append((low, high))
    return ranges


def streamlines_problems(lines):
    """What a Streamlines result gets wrong when sliced or indexed."""
    n = len(lines)
    problems = []
    part = lines[1::2]
    if not isinstance(part, gk.Streamlines) or len(part) != len(range(
            1, n, 2)) or any(not np.array_equal(part[k], lines[i])
                             for k, i in enumerate(range(1, n, 2))):
        problems.append("a slice of the Streamlines is not its lines")
    try:
        lines[n]
        problems.append(f"index {n} of {n} lines did not raise")
    except IndexError as e:
        if f"out of range for {n} lines" not in str(e):
            problems.append(f"IndexError names no count: {e}")
    return problems


def first_line_alone_problems(args, lines):
    """A line does not depend on the seeds traced beside it: the first
    seed traced alone gives the same line, reason and iterations."""
    alone = dict(args, ys=np.asarray(args["ys"]).reshape(-1)[:1],
                 xs=np.asarray(args["xs"]).reshape(-1)[:1])
    one = call("streamlines", alone)
    same = (one[0].tobytes() == lines[0].tobytes()
            and one.codes[0] == lines.codes[0]
            and one.iterations[0] == lines.iterations[0])
    if lines.start_codes is not None:
        same = same and one.start_iterations[0] == lines.start_iterations[0]
    return [] if same else [
        "the first line traced alone differs (line, reason or iterations)"]


def check_case(function, args, mutated, canvas):
    """Run the call and return a list of problems (empty: fine)."""
    before = canvas.snapshot()
    base = canvas.bytes.ctypes.data
    reference_args = {k: fresh(v) for k, v in args.items()}
    try:
        result = call(function, args)
    except Exception as e:  # every exception is judged below
        name, message = type(e).__name__, str(e)
        problems = []
        if name not in ALLOWED:
            problems.append(f"raised {name}: {message}")
        first = message.replace(",", " ").replace(":", " ").split()
        if not first or first[0] not in PARAMETERS[function]:
            problems.append(f"message names no argument: {name}: {message}")
        if re.search(r"\d{41}", message):
            problems.append(f"message shows a huge number uncut: {name}: "
                            f"{message[:100]}")
        if not np.array_equal(before, canvas.bytes):
            changed = np.flatnonzero(before != canvas.bytes)
            problems.append(f"raised {name} after writing {changed.size} "
                            f"bytes (first at canvas offset {changed[0]})")
        return problems, f"raised {name}: {message[:100]}"
    problems = []
    masked = [k for k, v in args.items() if isinstance(v, np.ma.MaskedArray)]
    if masked:
        problems.append(f"returned, ignoring the mask of {masked[0]}")
    if isinstance(result, gk.Streamlines):
        problems += streamlines_problems(result)
    outputs = [] if function.startswith("plot.") else [
        args.get(k) for k in OUTPUTS if k in args]
    allowed = np.zeros(canvas.bytes.size, dtype=bool)
    for low, high in byte_ranges(outputs):
        if base <= low < base + canvas.bytes.size:
            allowed[low - base:high - base] = True
    changed = (before != canvas.bytes) & ~allowed
    if changed.any():
        problems.append(f"wrote {int(changed.sum())} bytes outside the "
                        "outputs")
    if function.startswith("plot.") and function != "plot.velocity":
        return problems, "returned"  # artists: nothing to compare
    if "workers" in reference_args:
        reference_args["workers"] = 1
    try:
        reference = call(function, reference_args)
    except Exception as e:
        problems.append(f"returned, but the call on fresh copies raised "
                        f"{type(e).__name__}: {e}")
        return problems, "returned"
    if result_bytes(result) != result_bytes(reference):
        problems.append("returned other bytes than the call on fresh "
                        "copies on one thread")
    if function == "streamlines" and len(result) > 1:
        problems += first_line_alone_problems(reference_args, result)
    return problems, "returned"


FUNCTIONS = sorted(PARAMETERS)


def build(seed, index):
    rng = np.random.default_rng([seed, index])
    canvas = Canvas(rng)
    function = FUNCTIONS[int(rng.integers(len(FUNCTIONS)))]
    args = base_case(rng, canvas, function)
    mutated = mutate(rng, canvas, function, args) if rng.random() < 0.85 \
        else []
    return function, args, mutated, canvas


def run_child(seed, index, out):
    signal.alarm(CASE_SECONDS)
    function, args, mutated, canvas = build(seed, index)
    if may_run_long(args):
        signal.alarm(LONG_SECONDS)
    label = f"case {seed}/{index}: {function} " + (
        ", ".join(f"{n} {how}" for n, how in mutated) or "valid")
    os.write(out, (json.dumps({"label": label, "long": bool(may_run_long(args))})
                   + "\n").encode())
    problems, outcome = check_case(function, args, mutated, canvas)
    os.write(out, (json.dumps({"problems": problems, "outcome": outcome})
                   + "\n").encode())


def run_case(seed, index):
    """(label, problems, outcome) of one case run in a forked child."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        status = 0
        try:
            run_child(seed, index, write)
        except BaseException as e:  # a fault of the driver itself
            os.write(write, (json.dumps({"problems": [
                f"driver error {type(e).__name__}: {e}"], "outcome": "?"})
                + "\n").encode())
            status = 3
        os._exit(status)
    os.close(write)
    with os.fdopen(read) as stream:
        lines = [json.loads(line) for line in stream if line.strip()]
    _, status = os.waitpid(pid, 0)
    label = lines[0].get("label", f"case {seed}/{index}") if lines \
        else f"case {seed}/{index}"
    if lines and "problems" in lines[-1]:
        return label, lines[-1]["problems"], lines[-1]["outcome"]
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM \
            and lines and lines[0].get("long"):
        return label, [], "ran long (not judged)"
    how = (f"killed by signal {os.WTERMSIG(status)}"
           if os.WIFSIGNALED(status)
           else f"exited with status {os.WEXITSTATUS(status)}")
    return label, [f"crashed: {how}"], "crashed"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--verbose", action="store_true")
    a = parser.parse_args(argv)
    findings = 0
    outcomes = {}
    for index in range(a.cases):
        label, problems, outcome = run_case(a.seed, index)
        kind = outcome.split(":")[0]
        outcomes[kind] = outcomes.get(kind, 0) + 1
        if problems:
            findings += 1
            print(f"FINDING {label}: " + "; ".join(problems), flush=True)
        elif a.verbose:
            print(f"ok {label}: {outcome}", flush=True)
    summary = ", ".join(f"{v} {k}" for k, v in sorted(outcomes.items()))
    print(f"{a.cases} cases ({summary}), {findings} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())

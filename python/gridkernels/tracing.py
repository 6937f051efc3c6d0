"""The cell field and the three in-place tracers of libflowtrace: the
compatibility layer under gk.Field, gk.advect and gk.pathlines, with the
names and the bits of the plain exports."""

import numpy as np

from . import _checks, _runner
from ._capi import FT_EULER, FT_HEUN, FT_HEUN_RASTERIZE

PLANE_NAMES = ("u0", "v0", "ux", "vx", "uy", "vy", "uxy", "vxy")


class CellField:
    """The eight bilinear coefficient planes of a velocity field.

    Each plane is a C-contiguous, aligned float64 array of shape
    (n_rows - 1, n_cols - 1): one value per grid cell, row-major. Inside
    cell (i, j), with fy = y - i and fx = x - j,

        u = ((ux*fx + u0) + uy*fy) + uxy*(fy*fx)     (moves x, columns)
        v = ((vx*fx + v0) + vy*fy) + vxy*(fy*fx)     (moves y, rows)

    The node counts follow from the plane shape. Grids without cells
    (one node row or column) have empty planes; give n_rows and n_cols
    explicitly for them.

    A CellField is immutable: its attributes cannot be set or deleted, the
    class cannot be subclassed, and each plane attribute is a read-only
    view of the array given (never a copy). The view keeps that array from
    being resized; the caller may still change its values through the
    array. What gets past that (object.__setattr__, a view made writeable
    and reshaped) is caught by the tracers, which check the planes against
    the node counts again at every call.
    """

    __slots__ = PLANE_NAMES + ("n_rows", "n_cols")

    def __init_subclass__(cls, **kwargs):
        raise TypeError("CellField cannot be subclassed: it is immutable")

    def __init__(self, u0, v0, ux, vx, uy, vy, uxy, vxy, *, n_rows=None,
                 n_cols=None):
        if _built(self):
            raise AttributeError(
                "__init__: a CellField is immutable; build a new one")
        planes = dict(zip(PLANE_NAMES, (u0, v0, ux, vx, uy, vy, uxy, vxy)))
        shape = None
        for name, plane in planes.items():
            planes[name] = _checks.array(name, plane, np.float64, ndim=2,
                                         shape=shape)
            shape = planes[name].shape
        if n_rows is None:
            n_rows = shape[0] + 1
        if n_cols is None:
            n_cols = shape[1] + 1
        n_rows = _checks.integer("n_rows", n_rows, 0, _checks.UINT64_MAX)
        n_cols = _checks.integer("n_cols", n_cols, 0, _checks.UINT64_MAX)
        cells = (max(n_rows - 1, 0), max(n_cols - 1, 0))
        if cells != shape:
            raise ValueError(
                f"n_rows, n_cols: a grid of {n_rows} x {n_cols} nodes has "
                f"{cells[0]} x {cells[1]} cells, but the planes have shape "
                f"{shape}"
            )
        for name, plane in planes.items():
            view = plane.view()
            view.flags.writeable = False
            object.__setattr__(self, name, view)
        object.__setattr__(self, "n_rows", n_rows)
        object.__setattr__(self, "n_cols", n_cols)

    def __setattr__(self, name, value):
        raise AttributeError(
            f"{name}: a CellField is immutable; build a new one"
        )

    def __delattr__(self, name):
        raise AttributeError(
            f"{name}: a CellField is immutable; build a new one"
        )

    def __reduce__(self):
        return (_rebuild_field, (self.planes(), self.n_rows, self.n_cols))

    @property
    def shape(self):
        """The node counts (n_rows, n_cols)."""
        return (self.n_rows, self.n_cols)

    def planes(self):
        """The eight planes in argument order u0, v0, ux, vx, uy, vy, uxy, vxy."""
        return tuple(getattr(self, name) for name in PLANE_NAMES)

    def __repr__(self):
        if not _built(self):
            return "CellField(never built)"
        return f"CellField(n_rows={self.n_rows}, n_cols={self.n_cols})"


def _built(field):
    """Whether the constructor has run on `field` (CellField.__new__ alone
    leaves every slot empty)."""
    try:
        object.__getattribute__(field, "n_cols")
        return True
    except AttributeError:
        return False


def _rebuild_field(planes, n_rows, n_cols):
    return CellField(*planes, n_rows=n_rows, n_cols=n_cols)


def checked_field(field):
    """field, once shown to be a CellField that still holds what its
    constructor checked. Attribute assignment is refused, but
    object.__setattr__ and the writeable flag of a plane view get past
    that, so every call checks the planes and node counts again (eight
    shape tests, no copy)."""
    if type(field) is not CellField:
        raise TypeError(
            f"field: expected a CellField, got {type(field).__name__}"
        )
    if not _built(field):
        raise TypeError("field: a CellField that was never built "
                        "(CellField.__new__ without __init__)")
    try:
        n_rows = object.__getattribute__(field, "n_rows")
    except AttributeError:
        raise ValueError("field: its n_rows was deleted") from None
    n_cols = field.n_cols
    if not all(type(n) is int and n >= 0 for n in (n_rows, n_cols)):
        raise ValueError("field: its node counts were changed")
    cells = (max(n_rows - 1, 0), max(n_cols - 1, 0))
    for name in PLANE_NAMES:
        try:
            plane = object.__getattribute__(field, name)
        except AttributeError:
            raise ValueError(f"field: plane {name} was deleted since the "
                             "field was built") from None
        try:
            _checks.array(name, plane, np.float64, shape=cells)
        except (TypeError, ValueError) as e:
            raise ValueError(f"field: plane {e} (changed since the field "
                             "was built)") from None
    return field


def _seeds(field, ys, xs, raster=None):
    """The seed arrays, flat, and the raster (plain ndarray views), once
    ys, xs and raster are checked and none of them shares memory with
    another or with a plane."""
    ys = _checks.array("ys", ys, np.float64, writeable=True)
    xs = _checks.array("xs", xs, np.float64, writeable=True)
    _checks.same_shape(ys, xs)
    if raster is not None:
        raster = _checks.array("raster", raster, np.uint8, writeable=True,
                               shape=field.shape)
    _checks.disjoint({"ys": ys, "xs": xs, "raster": raster},
                     dict(zip(PLANE_NAMES, field.planes())))
    return ys.reshape(-1), xs.reshape(-1), raster


def _trace(method, description, field, ys, xs, step, tol, max_steps,
           backward, workers, progress, raster=None):
    """Check every argument of a tracer (tol only for the Heun methods),
    in the order of the signatures, then trace the seeds in place.
    Returns the raster of FT_HEUN_RASTERIZE: `raster`, or a new zeroed one
    for None."""
    field = checked_field(field)
    flat_ys, flat_xs, plain_raster = _seeds(field, ys, xs, raster)
    step = _checks.real("step", step)
    tol = 0.0 if method == FT_EULER else _checks.real("tol", tol)
    max_steps = _checks.integer("max_steps", max_steps, 0, _checks.UINT64_MAX)
    backward = _checks.backward_flag(backward)
    workers = _checks.workers(workers)
    progress = _checks.flag("progress", progress)
    if method == FT_HEUN_RASTERIZE and raster is None:
        try:
            raster = plain_raster = np.zeros(field.shape, dtype=np.uint8)
        except MemoryError:
            raise MemoryError(
                f"raster: no memory for a new raster of {field.n_rows} x "
                f"{field.n_cols} nodes") from None
    _runner.run(field, method, flat_ys, flat_xs, step, tol, max_steps,
                backward, plain_raster, workers=workers, progress=progress,
                description=description)
    return raster


def explicit_euler(field, ys, xs, step, max_steps, *, backward=0, workers=1,
                   progress=False):
    """Move particles with the explicit Euler method at a fixed step size.

    ys, xs: float64 arrays of the same shape, C-contiguous and writeable;
    the seeds (the particles' start positions) as row and column
    coordinates. Each is overwritten with the particle's final position
    (pass copies to keep the seeds).
    Domain: 0 <= y <= n_rows - 1, 0 <= x <= n_cols - 1. Returns (ys, xs).
    step: a real number (not a bool). max_steps: an integer from 0 to
    2**64 - 1. backward: 0 forward, 1 backward; any 32-bit integer b is
    taken as the C functions take it, as the direction factor
    (int8)(1 - 2*b) (so -1 gives 3, 2 gives -3, 128 gives 1); True and
    False count as 1 and 0. workers: threads to trace on, -1 for one per
    core; the result is the same bits for every count. progress: True
    shows a progress bar (tqdm when installed, else a line on stderr).

    The call is one ft_trace call, with exactly the bits of the plain
    export, and needs no memory per particle. Ctrl-C sets the library's
    cancel flag and raises KeyboardInterrupt once the call has returned
    (within a round of steps); every particle then stands at the start of
    one of its steps: the seed, a position its trace passes (the one after
    k whole steps, the bits a call with max_steps=k leaves) or its final
    position. A new call can go on from there, though not with the
    same bits: it starts the Heun step size afresh and counts max_steps
    anew.
    """
    _trace(FT_EULER, "explicit_euler", field, ys, xs, step, 0.0,
           max_steps, backward, workers, progress)
    return ys, xs


def flowtrace(field, ys, xs, step, tol, max_steps, *, backward=0, workers=1,
              progress=False):
    """Move particles with Heun's method under step-size control.

    Arguments as for explicit_euler, plus tol, the tolerance of the step
    control. Domain: 0 <= y <= n_rows - 1.5, 0 <= x <= n_cols - 1.5.
    Overwrites ys and xs with the final positions and returns (ys, xs).
    workers, progress and Ctrl-C as for explicit_euler.
    """
    _trace(FT_HEUN, "flowtrace", field, ys, xs, step, tol, max_steps,
           backward, workers, progress)
    return ys, xs


def flowtrace_rasterize(field, ys, xs, step, tol, max_steps, raster=None, *,
                        backward=0, workers=1, progress=False):
    """flowtrace that also marks every grid node the traces pass.

    raster: uint8 array of shape (n_rows, n_cols), C-contiguous and
    writeable, or None for a new zeroed one. Visited nodes are set to 1;
    every other byte keeps its value, so marks accumulate over calls.
    Returns (ys, xs, raster).

    workers, progress and Ctrl-C as for explicit_euler; all threads mark
    the one raster, with the same result as one thread. After Ctrl-C the
    raster holds the marks of the steps made.
    """
    raster = _trace(FT_HEUN_RASTERIZE, "flowtrace_rasterize", field, ys,
                    xs, step, tol, max_steps, backward, workers, progress,
                    raster)
    return ys, xs, raster

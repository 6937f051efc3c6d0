"""The argument checks of advect and pathlines, shared by both: every
argument checked (and the seeds copied) before the engine runs."""

import collections
import ctypes
import math

import numpy as np

from . import _capi as capi, _cell_kind, _checks, _loader, _streaming
from ._times import duration, time_point, time_values, unwrapped
from .fields import AXIS_NAMES, Field, checked

# A method as the package sees it: the library's code and step control
# (ft_advect_method_info), whether the step is controlled (adaptive) or
# fixed (dt required), and the default atol.
Method = collections.namedtuple("Method", "code control adaptive default_atol")

# The default atol of each step control: rk45's absolute tolerance of
# position; heun's bound on the difference of its two velocity estimates
# (its step only shrinks, so rk45's 1e-9 would make it crawl); unread by
# a fixed step.
_DEFAULT_ATOL = {capi.FT_STEP_FIXED: 1e-9, capi.FT_STEP_HEUN: 1e-5,
                 capi.FT_STEP_ERROR_NORM: 1e-9}

_methods = None


def methods():
    """The methods by name: the library's own, as ft_advect_method_info
    lists them, read on first use (importing the package loads no
    library)."""
    global _methods
    if _methods is None:
        info = _loader.library("flowtrace").ft_advect_method_info
        found, m = {}, capi.FtAdvectMethod()
        while info(len(found), ctypes.byref(m)) == capi.GK_OK:
            found[m.name.decode()] = Method(
                m.method, m.step_control, m.step_control != capi.FT_STEP_FIXED,
                _DEFAULT_ATOL[m.step_control])
        _methods = found
    return _methods


Arguments = collections.namedtuple(
    "Arguments", "field points t0 t1 method dt rtol atol dt_min dt_max "
                 "max_steps workers progress window")


def points_argument(field, points):
    """The seeds as a new (n, ndim) float64 array."""
    p = _checks.reals("points", points)
    ndim = field.ndim
    if p.ndim != 2 or p.shape[1] != ndim:
        raise ValueError(
            f"points: expected an (n, {ndim}) array of "
            f"{', '.join(AXIS_NAMES[ndim])} positions for a {ndim}-D field, "
            f"got shape {p.shape}")
    return p


def _positive(name, value, *, optional=True):
    """A step size: a finite duration above 0 (a number, or a
    timedelta64 as seconds)."""
    if value is None and optional:
        return None
    v = duration(name, value)
    if not (v > 0 and math.isfinite(v)):
        way_back = (" (steps stay positive: a backward run is t1 < t0)"
                    if v < 0 else "")
        raise ValueError(f"{name}: expected a finite number above 0, got "
                         f"{_checks.shown(value)}{way_back}")
    return v


def _tolerance(name, value):
    v = _checks.real(name, value)
    if not (v >= 0 and math.isfinite(v)):
        raise ValueError(f"{name}: expected a finite number of at least 0, "
                         f"got {_checks.shown(value)}")
    return v


def start_times(t0):
    """The start times t0 as a new float64 array (seconds for datetime64)
    of at least one axis, and whether t0 was one time (a number, a
    datetime64 or a 0-d array: then the array holds that one)."""
    t0 = unwrapped(t0)  # a DataArray, such as ds.time[0], as its values
    if isinstance(t0, (np.ndarray, list, tuple)):
        # A list of datetime64 values is a datetime64 array.
        times = time_values("t0", _checks.readable("t0", t0))
        if times.ndim == 0:
            return times.reshape(1), True
        return times, False
    return np.array([time_point("t0", t0)]), True


def _particle_times(field, t0, n):
    """t0 as one time per particle (one time is broadcast), each finite
    and, for a series, within its times."""
    times, scalar = start_times(t0)
    if scalar:
        times = np.full(n, times[0])
    if times.shape != (n,):
        raise ValueError(f"t0: expected one time or {n}, one per point, "
                         f"got shape {times.shape}")
    bad = ~np.isfinite(times)
    if not field.steady:
        bad |= (times < field.times[0]) | (times > field.times[-1])
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        entry = "" if scalar else f" (entry {k})"
        where = "" if field.steady else (
            f" within the field's times, {float(field.times[0])!r} to "
            f"{float(field.times[-1])!r}")
        raise ValueError(f"t0: {float(times[k])!r}{entry} is not a finite time"
                         f"{where}")
    return times


def _end_time(t1):
    t1 = time_point("t1", t1)
    if not math.isfinite(t1):
        raise ValueError(f"t1: expected a finite time, got {_checks.shown(t1)}")
    return t1


def _step_sizes(dt, t0, t1, dt_min, dt_max):
    """dt (for the adaptive methods, by default a hundredth of the longest
    |t1 - t0|, within dt_min and dt_max), checked against the limits."""
    if dt is None:
        with np.errstate(over="ignore"):
            span = float(np.max(np.abs(t1 - t0))) if t0.size else 0.0
        # The span itself may overflow (t0 = -1e308, t1 = 1e308); a
        # hundredth of each end's distance does not.
        dt = span / 100 if math.isfinite(span) else float(
            np.max(np.abs(t1 / 100 - t0 / 100)))
        dt = dt if dt > 0 else 1.0
        if dt_max is not None:
            dt = min(dt, dt_max)
        return dt if dt_min is None else max(dt, dt_min)
    if dt_max is not None and dt > dt_max:
        raise ValueError(f"dt: {dt!r} is above dt_max {dt_max!r}")
    if dt_min is not None and dt < dt_min:
        raise ValueError(f"dt: {dt!r} is below dt_min {dt_min!r}")
    return dt


def _field_argument(field):
    """field checked: a gk.Field, or a gk.CellField (as a CellKind)."""
    if _cell_kind.is_cell_field(field):
        return _cell_kind.checked(field)
    if not isinstance(field, Field):
        raise TypeError(f"field: expected a gk.Field or a gk.CellField, got "
                        f"{type(field).__name__}")
    return checked(field)


def arguments(field, points, t0, t1, method, dt, rtol, atol, dt_min, dt_max,
              max_steps, workers, progress, window):
    """Every argument of advect and pathlines, checked; points and t0 as
    new arrays, dt chosen when the method may choose it."""
    field = _field_argument(field)
    points = points_argument(field, points)
    t0 = _particle_times(field, t0, points.shape[0])
    t1 = _end_time(t1)
    table = methods()
    if not isinstance(method, str) or method not in table:
        raise ValueError(f"method: expected one of "
                         f"{', '.join(map(repr, table))}, got "
                         f"{_checks.shown(method)}")
    control, adaptive = table[method].control, table[method].adaptive
    if dt is None and not adaptive:
        raise ValueError(f"dt: method {method!r} steps at a fixed dt; give "
                         "one")
    dt = _positive("dt", dt)
    if atol is None:
        atol = table[method].default_atol
    rtol, atol = _tolerance("rtol", rtol), _tolerance("atol", atol)
    if control == capi.FT_STEP_ERROR_NORM and rtol == 0 and atol == 0:
        raise ValueError("rtol, atol: at least one must be above 0")
    if control == capi.FT_STEP_HEUN and atol == 0:
        raise ValueError(f"atol: method {method!r} steps under the library's "
                         "absolute tolerance, atol; it must be above 0")
    controlled = " and ".join(repr(n) for n, m in table.items() if m.adaptive)
    for name, value in (("dt_min", dt_min), ("dt_max", dt_max)):
        if value is not None and not adaptive:
            raise ValueError(f"{name}: method {method!r} steps at a fixed "
                             f"dt; {name} is for {controlled}")
    dt_min, dt_max = _positive("dt_min", dt_min), _positive("dt_max", dt_max)
    if dt_min is not None and dt_max is not None and dt_min > dt_max:
        raise ValueError(f"dt_min, dt_max: dt_min {dt_min!r} is above "
                         f"dt_max {dt_max!r}")
    if adaptive:
        dt = _step_sizes(dt, t0, t1, dt_min, dt_max)
    if max_steps is not None:
        max_steps = _checks.integer("max_steps", max_steps, 1,
                                    _checks.UINT64_MAX)
    workers = _checks.workers(workers)
    progress = _checks.flag("progress", progress)
    if window is not None:
        window = _checks.integer("window", window, 2, _checks.UINT64_MAX)
    return Arguments(field, points, t0, t1, method, dt, rtol, atol, dt_min,
                     dt_max, max_steps, workers, progress, window)


def window_snapshots(field, window):
    """Snapshots the engine sees at once: all of an in-memory series
    unless `window` says otherwise; of a lazy one what the grid size and
    the memory available allow (_streaming.default_window)."""
    n = field.n_snapshots
    if window is not None:
        return min(window, n)
    if field.in_memory():
        return n
    return _streaming.default_window(field)

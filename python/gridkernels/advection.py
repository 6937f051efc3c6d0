"""Advecting particles through a gk.Field: final positions (advect) or
whole trajectories (pathlines), through libflowtrace's ft_advect.

One advection is a sequence of ft_advect calls on one resumable state:
a call per window of snapshots (_streaming: where the windows go; a lazily
loaded series is read a window at a time, the next one while the engine
works on the current one; particles that need a snapshot the window lacks
pause and say which), and, for pathlines, a call whenever the trajectory
buffers fill.
Every step depends only on the particle's own state and the two snapshots
of its time interval, so the results are those of one call with the whole
series in memory, bit for bit, whatever the window size. Each call goes
through _calls, on the process's thread team: the calling thread draws
progress from the engine's step counter and, on Ctrl-C, sets the cancel
flag and raises KeyboardInterrupt once the engine has stopped.
"""

import collections
import ctypes

import numpy as np

from . import _advect_args, _capi as capi, _cell_kind, _streaming
from ._calls import Calls
from ._engine import c_field, c_model, new_array, params, steps_per_point
from ._progress import progress_bar
from .trajectories import Polylines, buffer_capacity

Advected = collections.namedtuple("Advected", "positions times reasons")
Advected.__doc__ = """What advect returns, all new arrays: positions
(n, ndim) float64 where each particle stopped, in (z, y, x) order; times
(n,) float64 the time it stopped at (seconds since 1970-01-01 for a
datetime64 series: np.datetime64("1970-01-01") + (times *
1e9).astype("timedelta64[ns]") gives instants back); reasons (n,) the name of why it
stopped ("reached_t1", "max_steps", "left_domain", "left_time_range",
"nan_velocity", "step_too_small", "outside")."""


def reason_names(codes):
    """The names of ft_advect's reason codes `codes`, a new array."""
    return capi.reason_names(codes, capi.ADVECT_REASONS)


# --- trajectories ------------------------------------------------------------------

class _Collector:
    """The trajectory buffers of ft_advect, emptied after every call into
    the points each particle listed."""

    def __init__(self, n, ndim, max_steps):
        capacity = buffer_capacity(
            n, None if max_steps is None else max_steps + 1)
        self.points = new_array("points", (n, capacity, ndim), np.float64)
        self.times = new_array("times", (n, capacity), np.float64)
        self.counts = np.zeros(n, dtype=np.uint64)
        self.c = capi.FtAdvectPaths(self.points.ctypes.data,
                                    self.times.ctypes.data, capacity,
                                    self.counts.ctypes.data)
        self.chunks = []

    def arrays(self):
        """The arrays the record c points into."""
        return self.points, self.times, self.counts

    def empty(self):
        counts = self.counts.astype(np.int64)
        total = int(counts.sum())
        if total == 0:
            return
        ids = np.repeat(np.arange(counts.size), counts)
        starts = np.cumsum(counts) - counts
        within = np.arange(total) - starts[ids]
        self.chunks.append((ids, self.points[ids, within],
                            self.times[ids, within]))

    def lines(self, n, ndim):
        """points, times and offsets of every particle's line."""
        if not self.chunks:
            return (np.zeros((0, ndim)), np.zeros(0),
                    np.zeros(n + 1, dtype=np.int64))
        ids, points, times = (np.concatenate(parts) for parts in
                              zip(*self.chunks))
        if len(self.chunks) > 1:  # calls in order, particles interleaved
            order = np.argsort(ids, kind="stable")
            ids, points, times = ids[order], points[order], times[order]
        offsets = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(ids, minlength=n), out=offsets[1:])
        return points, times, offsets


# --- the advection ---------------------------------------------------------------

def run_advection(a, *, paths, description):
    """Runs the advection of the checked arguments a (those of
    _advect_args.arguments); returns the final positions, times, reason
    codes, steps and the collector (or None)."""
    n, ndim = a.points.shape
    t0 = a.t0
    c_params = params(a)
    positions = a.points  # new arrays: written in place
    times = t0.copy()
    reasons = new_array("reasons", n, np.uint8)
    steps = new_array("steps", n, np.uint64)
    h = new_array("h", n, np.float64)
    state = capi.FtAdvectState(steps.ctypes.data, h.ctypes.data, 0)
    collector = _Collector(n, ndim, a.max_steps) if paths else None
    if n == 0:
        return positions, times, reasons, steps, collector
    cells = isinstance(a.field, _cell_kind.CellKind)
    windows = None if cells else _streaming.Windows(
        a.field, _advect_args.window_snapshots(a.field, a.window), t0, a.t1)
    need = None if a.field.steady else _streaming.start_snapshots(
        a.field, t0, a.t1)
    outputs = (positions, times, reasons, steps, h) + (
        () if collector is None else collector.arrays())
    expected = steps_per_point(a) if a.progress else None
    total = None if expected is None else float(expected.sum())
    try:
        with progress_bar(a.progress, total, description) as bar:
            calls = Calls("flowtrace", a.workers, bar)
            credited = 0.0
            while True:
                if cells:  # the model names the field: no node field
                    field = None
                    model, kept = _cell_kind.c_call(a.field)
                else:
                    span = windows.place(need)
                    # The windows object holds the only reference to the
                    # loaded snapshots, so that those no window needs any
                    # more go before the next are read.
                    arrays = windows.load(span)
                    field, pointers = c_field(a.field, span, arrays)
                    field = ctypes.byref(field)
                    model = c_model(a.field)
                    kept = (arrays, pointers, a.field.times, a.field.coords,
                            a.field.land)
                    del pointers, arrays
                calls("ft_advect", field,
                      ctypes.byref(c_params), positions.ctypes.data,
                      times.ctypes.data, reasons.ctypes.data, n,
                      ctypes.byref(state),
                      None if collector is None else
                      ctypes.byref(collector.c),
                      items=n, keep=kept + outputs, field_model=model,
                      meanwhile=None if cells else windows.read_ahead())
                del kept
                if expected is not None:
                    credited = _credit_stopped(calls, expected, steps,
                                               reasons, credited)
                if collector is not None:
                    collector.empty()
                if not np.isin(reasons, capi.FT_ADVECT_PAUSES).any():
                    break
                need = (state.need_first, state.need_last) \
                    if state.waiting else None
    finally:
        if windows is not None:
            windows.close()
    return positions, times, reasons, steps, collector


def _credit_stopped(calls, expected, steps, reasons, credited):
    """Count on the display the steps that particles which stopped early
    (left the grid, met NaN) will never take, so that it ends full rather
    than at the share of steps they did take; returns the steps credited
    so far."""
    final = ~np.isin(reasons, capi.FT_ADVECT_PAUSES)
    owed = float(np.maximum(expected[final] - steps[final].astype(
        np.float64), 0.0).sum())
    if owed > credited:
        calls.settle(calls.done + (owed - credited))
    return max(owed, credited)


_DOC_ARGUMENTS = """
    field: a gk.Field, or a gk.CellField (then 2-D and steady: points
    are (y, x) in index space, node (i, j) at y = i, x = j, the velocity
    per unit of time, from the cell field's own bilinear formula, inside
    0 <= y <= n_rows - 1, 0 <= x <= n_cols - 1). points: (n, ndim) real
    positions in (z, y, x) order (copied, never written); a point outside the grid (or NaN) is
    not moved and gets the reason "outside". t0: the start time, one for
    all or one per point (numbers, or datetime64 for a field whose times
    were datetime64; a 0-d DataArray such as ds.time[0] too), finite and
    within the field's times. t1: the END time every particle moves
    towards (not a duration: ftle and flow_map take one, T); backward in
    time when t1 < t0, with dt still positive.
    method: "euler" or "rk4" at the fixed step dt (required), "heun"
    (the library's Heun step control: with E the larger difference
    between the step's averaged and midpoint velocity and r = atol / (E +
    atol / 100), a step is taken when r > 1, else scaled by 0.9 *
    max(r, 0.5) and tried again; it never grows, so dt is its largest
    step; atol None: 1e-5, in velocity units), or "rk45" (Dormand-Prince 5(4) under rtol and
    atol; atol None: 1e-9). dt for the adaptive methods is the first
    step; None: a hundredth of the longest |t1 - t0| (within dt_min,
    dt_max). dt, dt_min, dt_max: numbers or np.timedelta64 (as seconds).
    dt_min: an adaptive step below it stops the particle
    ("step_too_small"); dt_max: rk45's largest step. max_steps: steps
    per particle, None for no limit. No step crosses a snapshot time or
    t1: a step that would is shortened to land on it. Velocity is
    (bi/tri)linear in space, linear in time between the two snapshots
    around the current time, never extrapolated: a particle that reaches
    the end of the series stops ("left_time_range"); one whose next step
    would leave the grid stops inside it ("left_domain"); NaN velocity
    (land masks) stops it ("nan_velocity").
    workers: threads (-1: one per core); the bits are the same for every
    count. progress: True shows a progress bar of steps done. window:
    snapshots held in memory at once; None: the whole series when every
    component is a numpy array, else as many as fit in 256 MiB (at least
    2); the results are the same bits for every window. Ctrl-C raises
    KeyboardInterrupt within a fraction of a second; nothing of the
    caller's is written.
"""


def advect(field, points, t0, t1, *, method="rk4", dt=None, rtol=1e-6,
           atol=None, dt_min=None, dt_max=None, max_steps=None, workers=1,
           progress=False, window=None):
    a = _advect_args.arguments(**locals())
    positions, times, reasons, _, _ = run_advection(a, paths=False,
                                              description="advect")
    return Advected(positions, times, reason_names(reasons))


advect.__doc__ = """Move particles from t0 to t1 through a Field; returns
    Advected(positions, times, reasons), new arrays.
""" + _DOC_ARGUMENTS


class Pathlines(Polylines):
    """The trajectories of a pathlines() call, one line per particle.

    points   float64 (m, ndim): every line's positions in (z, y, x) order,
             line after line in particle order.
    times    float64 (m,): the time of each point.
    offsets  int64 (n + 1,): line i is points[offsets[i]:offsets[i+1]].
    codes    uint8 (n,): why each line ends (ft_advect's FT_* codes).
    reasons  the same as names (see advect).
    steps    uint64 (n,): the steps each particle made.
    A line holds the start, then the point after every step that moved
    the particle; its last point and time are exactly those advect gives.
    len() is the number of lines; indexing and iteration give each line's
    (k, ndim) points.
    """

    def __init__(self, points, times, offsets, codes, steps):
        self.points, self.times, self.offsets = points, times, offsets
        self.codes, self.steps = codes, steps

    @property
    def reasons(self):
        return reason_names(self.codes)

    def _of_lines(self, lines, rows, offsets):
        return Pathlines(self.points[rows], self.times[rows], offsets,
                         self.codes[lines], self.steps[lines])

    def __repr__(self):
        return f"Pathlines({len(self)} lines, {len(self.points)} points)"


def pathlines(field, points, t0, t1, *, method="rk4", dt=None, rtol=1e-6,
              atol=None, dt_min=None, dt_max=None, max_steps=None, workers=1,
              progress=False, window=None):
    a = _advect_args.arguments(**locals())
    n, ndim = a.points.shape
    _, _, codes, steps, collector = run_advection(a, paths=True,
                                            description="pathlines")
    points, times, offsets = collector.lines(n, ndim)
    return Pathlines(points, times, offsets, codes, steps)


pathlines.__doc__ = """The whole trajectory of every particle from t0 to
    t1 through a Field, with the reason it ended; returns a Pathlines.
    Arguments as for advect:
""" + _DOC_ARGUMENTS


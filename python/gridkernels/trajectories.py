"""Whole trajectories of particles through a CellField, with the reason
each one ended."""

import numpy as np

from . import _checks, _runner
from ._capi import (FT_BUFFER_FULL, FT_EULER, FT_HEUN, FT_OUTSIDE, FtPaths,
                    TRACE_REASONS, reason_names)
from ._runner import SeedState
from .tracing import checked_field

MAX_POINTS = FT_BUFFER_FULL

# Positions buffered per C call, all seeds (particles) of a call together
# (16 MiB for streamlines, 24 or 32 for pathlines, with their times), and
# the fewest per seed, so that short buffers do not mean many calls.
# streamlines traces seeds in batches small enough for both.
POINT_BUFFER = 1 << 20
MIN_CAPACITY = 16
BATCH_SEEDS = POINT_BUFFER // MIN_CAPACITY


def buffer_capacity(n, most):
    """Positions per seed of the trajectory buffers of a call over n
    seeds: POINT_BUFFER shared among them, at least MIN_CAPACITY, and no
    more than the `most` a seed can list (None: no bound)."""
    capacity = max(POINT_BUFFER // max(n, 1), MIN_CAPACITY)
    return capacity if most is None else min(capacity, most)


class Polylines:
    """Lines stored end to end: points, and offsets such that line i is
    points[offsets[i]:offsets[i+1]]. len() is the number of lines;
    indexing and iteration give each line's points."""

    @property
    def lengths(self):
        """Positions per line."""
        return np.diff(self.offsets)

    def __len__(self):
        return self.offsets.size - 1

    def __getitem__(self, index):
        """Line `index`'s points; a slice gives an object of the same kind
        holding those lines."""
        if isinstance(index, slice):
            return self._picked(range(len(self))[index])
        if isinstance(index, (bool, np.bool_)) or not isinstance(
                index, (int, np.integer)):
            raise TypeError(
                f"index: {type(self).__name__} take an integer or a slice, "
                f"got {type(index).__name__}")
        n = len(self)
        if not -n <= index < n:
            raise IndexError(
                f"index: {_checks.shown(index)} is out of range for "
                f"{n} lines")
        i = int(index) % n
        return self.points[self.offsets[i]:self.offsets[i + 1]]

    def _picked(self, numbers):
        """The lines numbered in the range `numbers`, as an object of this
        kind (its own per-line and per-point arrays picked by _of_lines)."""
        lines = np.arange(numbers.start, numbers.stop, numbers.step,
                          dtype=np.int64)
        starts = self.offsets[lines]
        lengths = self.offsets[lines + 1] - starts
        offsets = np.zeros(lines.size + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        rows = np.repeat(starts - offsets[:-1], lengths) + np.arange(
            offsets[-1])
        return self._of_lines(lines, rows, offsets)

    def __iter__(self):
        return iter(self._split(self.points))

    def to_lines(self):
        """The lines as a list of arrays with their coordinates reversed
        (x, y for 2-D lines, x, y, z for 3-D ones), the order of
        matplotlib's collections and most plotting libraries. Lines of
        fewer than two points are included."""
        return self._split(self.points[:, ::-1])

    def _split(self, values):
        return np.split(values, self.offsets[1:-1]) if len(self) else []


class Streamlines(Polylines):
    """The trajectories of a streamlines() call, one line per particle.

    points   float64 (n, 2): every line's positions, y then x, line after
             line in particle order.
    offsets  int64 (n_particles + 1,): line i is
             points[offsets[i]:offsets[i+1]].
    codes    uint8 (n_particles,): why the line's last point is its end
             (gk.REASON_NAMES; 5 is max_points).
    reasons  the same as names: "left_domain", "max_steps", "outside",
             "stuck" or "max_points".
    steps    uint64 (n_particles,): the steps of the trace behind the end
             (also under its first name, iterations).
    start_codes, start_reasons, start_steps (start_iterations)
             with both_directions: the same for the line's first point,
             the end of the backward trace; None otherwise.
    len() is the number of lines; an integer index and iteration give each
    line's (k, 2) array of y, x positions (an index out of range is an
    IndexError), a slice the Streamlines of those lines.
    """

    def __init__(self, points, offsets, codes, steps, start=None):
        self.points = points
        self.offsets = offsets
        self.codes = codes
        self.steps = steps
        self.start_codes, self.start_steps = start or (None, None)

    @property
    def iterations(self):
        """steps, under the name it was first given."""
        return self.steps

    @property
    def start_iterations(self):
        """start_steps, under the name it was first given."""
        return self.start_steps

    @property
    def reasons(self):
        return _names(self.codes)

    @property
    def start_reasons(self):
        return None if self.start_codes is None else _names(self.start_codes)

    def _of_lines(self, lines, rows, offsets):
        points = _pairs(self.points)[rows].view(np.float64).reshape(-1, 2)
        start = None
        if self.start_codes is not None:
            start = (self.start_codes[lines], self.start_steps[lines])
        return Streamlines(points, offsets, self.codes[lines],
                           self.steps[lines], start)

    def __repr__(self):
        return (f"Streamlines({len(self)} lines, {len(self.points)} points)")


def _names(codes):
    return reason_names(codes, TRACE_REASONS)


def _pairs(points):
    """A view of float64 (..., 2) positions with each (y, x) pair as one
    16-byte item: numpy gathers and scatters those far faster than rows of
    two doubles, and only ever copies their bits."""
    return points.view(np.complex128)[..., 0]


class _Traced:
    """The lines of one direction, as the calls leave them: per seed the
    positions listed (totals), the reason the line ended (codes, 5 for a
    line cut at max_points) and the steps behind its end; and the
    positions themselves, call by call, as (first seed of the batch,
    positions per seed, positions in seed order) chunks, placed into the
    result only once every line's length is known."""

    def __init__(self, n):
        self.totals = np.zeros(n, dtype=np.int64)
        self.codes = np.zeros(n, dtype=np.uint8)
        self.steps = np.zeros(n, dtype=np.uint64)
        self.chunks = []


def _capacity(n, max_steps, max_points):
    """Positions per seed of a batch's buffer."""
    capacity = buffer_capacity(n, max_steps + 1)
    return capacity if max_points is None else min(capacity, max_points)


def _trace_batch(runner, ys, xs, backward, max_points, traced, first):
    """Trace the seeds ys, xs (a batch, traced in place) to their ends or
    to max_points positions, into traced's entries from `first` on.

    Calls have no step budget, so a particle pauses only when its buffer
    is full: after every call, all paused seeds have listed the same
    number of positions, `listed`. The buffer given to the next call
    holds at most the max_points - listed positions they may still add, so
    that a line reaching max_points pauses right there (before the
    step that would list one more): its steps are those behind
    its max_points-th position, whatever the batch size."""
    n = ys.size
    capacity = _capacity(n, runner.max_steps, max_points)
    buffer = np.empty(n * capacity * 2, dtype=np.float64)
    counts = np.zeros(n, dtype=np.uint64)
    state = SeedState(n)
    cut = np.zeros(n, dtype=bool)
    start = runner.done
    listed = 0
    while True:
        room = capacity if max_points is None else min(capacity,
                                                       max_points - listed)
        runner.call(ys, xs, backward, state=state,
                    paths=FtPaths(buffer.ctypes.data, room,
                                  counts.ctypes.data), keep=(buffer, counts))
        written = counts.astype(np.int64)
        if written.any():
            pairs = _pairs(buffer[:n * room * 2].reshape(n, room, 2))
            kept = pairs[np.arange(room) < written[:, None]]
            traced.chunks.append((first, written.astype(np.uint32), kept))
        traced.totals[first:first + n] += written
        listed += room
        paused = state.paused()
        if max_points is not None and listed >= max_points:
            cut |= paused
            # Any final reason makes ft_trace skip the seed from now on;
            # the reported one is max_points.
            state.reason[paused] = FT_OUTSIDE
            paused[:] = False
        runner.settle(start + state.credited(runner.max_steps))
        if not paused.any():
            break
    codes = state.reason
    codes[cut] = MAX_POINTS
    traced.codes[first:first + n] = codes
    traced.steps[first:first + n] = state.iterations


def _trace_lines(runner, ys, xs, backward, max_points):
    """The _Traced lines of every seed in ys, xs (copies are traced),
    batch by batch."""
    traced = _Traced(ys.size)
    for first in range(0, ys.size, BATCH_SEEDS):
        _trace_batch(runner, ys[first:first + BATCH_SEEDS].copy(),
                     xs[first:first + BATCH_SEEDS].copy(), backward,
                     max_points, traced, first)
    return traced


def _place(chunks, pairs, base, sign, skip=None):
    """Move every chunk's positions to pairs[base[s] + sign * rank], rank
    the position's number in seed s's line (sign -1: the line reversed),
    leaving out the ranks below skip[s]; the chunks list is emptied on
    the way, so that the memory of each goes as its positions arrive."""
    placed = np.zeros(base.size, dtype=np.int64)
    while chunks:
        first, written, chunk = chunks.pop(0)
        seeds = slice(first, first + written.size)
        written = written.astype(np.int64)
        starts = np.cumsum(written) - written
        rank = np.repeat(placed[seeds] - starts, written) + np.arange(
            chunk.size)
        place = np.repeat(base[seeds], written) + sign * rank
        if skip is not None:
            keep = rank >= np.repeat(skip[seeds], written)
            place, chunk = place[keep], chunk[keep]
        pairs[place] = chunk
        placed[seeds] += written


def _assemble(forward, back=None):
    """The Streamlines of traced lines: each forward line, or with `back`
    each backward line reversed and then the forward one, the seed (first
    position of both) kept once. Positions go from the chunks straight to
    their place in the result: no other copy of the lines is made."""
    f_len = forward.totals
    if back is None:
        lengths = f_len
    else:
        b_len = back.totals
        drop = ((f_len > 0) & (b_len > 0)).astype(np.int64)
        lengths = b_len - drop + f_len
    offsets = np.zeros(lengths.size + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    pairs = np.empty(int(offsets[-1]), dtype=np.complex128)
    if back is None:
        _place(forward.chunks, pairs, offsets[:-1], 1)
        start = None
    else:
        _place(back.chunks, pairs, offsets[:-1] + b_len - 1, -1, skip=drop)
        _place(forward.chunks, pairs, offsets[:-1] + b_len - drop, 1)
        start = (back.codes, back.steps)
    points = pairs.view(np.float64).reshape(-1, 2)
    return Streamlines(points, offsets, forward.codes, forward.steps,
                       start)


def _opposite(backward):
    """The backward flag whose direction factor (int8)(1 - 2 * backward)
    is the negation of that of `backward`."""
    factor = (1 - 2 * backward + 128) % 256 - 128
    return (1 + factor) // 2


def _seed_coordinates(ys, xs):
    """Flat float64 copies of the seed coordinates."""
    ys, xs = _checks.reals("ys", ys), _checks.reals("xs", xs)
    _checks.same_shape(ys, xs)
    return ys.reshape(-1), xs.reshape(-1)


def streamlines(field, ys, xs, step, max_steps, *, tol=None, backward=0,
                both_directions=False, workers=1, max_points=None,
                progress=False):
    """The trajectory of every particle, with the reason it ended.

    field: a CellField. ys, xs: the seeds (the particles' start positions)
    as row and column coordinates, real numpy arrays (any layout),
    sequences or numbers, of the same shape; copied, never written. Other
    objects are refused.
    tol=None traces with explicit Euler at the fixed step; a number traces
    with Heun's method under step-size control with that tolerance: the
    methods of explicit_euler and flowtrace, whose final positions every
    line ends at exactly, bit for bit.
    Each line holds the seed, then the position after every step that
    moved the particle. both_directions: each line is the backward trace
    reversed, then the forward one (the seed once, in between); `backward`
    sets which of the two is "forward".
    max_points: at most this many positions per line (per direction); a
    line cut there ends with the reason "max_points". None: no limit, the
    buffers grow as the lines do (memory follows the result).
    workers, progress: as for explicit_euler. Ctrl-C cancels the call
    in progress and raises KeyboardInterrupt; the seed arrays are never
    written, so nothing is left half done.
    Memory: beyond the result (16 bytes a position, 25 a particle, 34
    with both_directions), float64 copies of the seeds and about 45 bytes
    a particle and direction while tracing, plus a 16 MiB buffer; the positions
    go from the C buffers to their place in the result without another
    copy (peak about twice the result).
    Returns a Streamlines object.
    """
    field = checked_field(field)
    ys, xs = _seed_coordinates(ys, xs)
    step = _checks.real("step", step)
    max_steps = _checks.integer("max_steps", max_steps, 0, _checks.UINT64_MAX)
    method = FT_EULER if tol is None else FT_HEUN
    tol = 0.0 if tol is None else _checks.real("tol", tol)
    backward = _checks.backward_flag(backward)
    both_directions = _checks.flag("both_directions", both_directions)
    workers = _checks.workers(workers)
    if max_points is not None:
        max_points = _checks.integer("max_points", max_points, 1,
                                     _checks.UINT64_MAX)
    progress = _checks.flag("progress", progress)

    directions = [backward] + ([_opposite(backward)] if both_directions
                               else [])
    total = _runner.expected_steps(ys.size, max_steps, len(directions))
    with _runner.Runner(field, method, step, tol, max_steps, workers=workers,
                        progress=progress, total=total,
                        description="streamlines") as runner:
        traced = [_trace_lines(runner, ys, xs, d, max_points)
                  for d in directions]
    return _assemble(*traced)

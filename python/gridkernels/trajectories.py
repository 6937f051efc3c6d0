"""Whole trajectories of seeds, with the reason each one ended."""

import numpy as np

from . import _checks, _runner
from ._capi import (FT_BUFFER_FULL, FT_EULER, FT_HEUN, FT_LEFT_DOMAIN,
                    FT_MAX_STEPS, FT_OUTSIDE, FT_STUCK, FtPaths)
from .tracing import checked_field

# Readable names of the stop reasons, by code (Streamlines.codes).
REASON_NAMES = {
    FT_LEFT_DOMAIN: "left_domain",
    FT_MAX_STEPS: "max_steps",
    FT_OUTSIDE: "outside",
    FT_STUCK: "stuck",
    FT_BUFFER_FULL: "max_points",
}
MAX_POINTS = FT_BUFFER_FULL

# Positions buffered per C call, all seeds of a batch together (16 MiB),
# and the fewest per seed, so that short buffers do not mean many calls.
# Seeds are traced in batches small enough for both.
POINT_BUFFER = 1 << 20
MIN_CAPACITY = 16
BATCH_SEEDS = POINT_BUFFER // MIN_CAPACITY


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

    def __getitem__(self, i):
        i = range(len(self))[i]
        return self.points[self.offsets[i]:self.offsets[i + 1]]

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
    """The trajectories of a streamlines() call, one line per seed.

    points   float64 (n, 2): every line's positions, y then x, line after
             line in seed order.
    offsets  int64 (n_seeds + 1,): line i is points[offsets[i]:offsets[i+1]].
    codes    uint8 (n_seeds,): why the line's last point is its end (the
             FT_* stop reasons of flowtrace.h; 5 is max_points).
    reasons  the same as names: "left_domain", "max_steps", "outside",
             "stuck" or "max_points".
    iterations
             uint64 (n_seeds,): iterations of the trace behind the end.
    start_codes, start_reasons, start_iterations
             with both_directions: the same for the line's first point,
             the end of the backward trace; None otherwise.
    len() is the number of seeds; indexing and iteration give each line's
    (k, 2) array of y, x positions.
    """

    def __init__(self, points, offsets, codes, iterations, start=None):
        self.points = points
        self.offsets = offsets
        self.codes = codes
        self.iterations = iterations
        self.start_codes, self.start_iterations = start or (None, None)

    @property
    def reasons(self):
        return _names(self.codes)

    @property
    def start_reasons(self):
        return None if self.start_codes is None else _names(self.start_codes)

    def __repr__(self):
        return (f"Streamlines({len(self)} lines, {len(self.points)} points)")


def _names(codes):
    names = np.array([REASON_NAMES.get(c, "running") for c in range(256)])
    return names[codes]


def _pairs(points):
    """A view of float64 (..., 2) positions with each (y, x) pair as one
    16-byte item: numpy gathers and scatters those far faster than rows of
    two doubles, and only ever copies their bits."""
    return points.view(np.complex128)[..., 0]


class _Collector:
    """Empties the C trajectory buffers of a batch after every chunk and
    stops lines at max_points."""

    def __init__(self, n, max_steps, max_points):
        capacity = max(POINT_BUFFER // max(n, 1), MIN_CAPACITY)
        capacity = min(capacity, max_steps + 1)
        if max_points is not None:
            capacity = min(capacity, max_points)
        self.buffer = np.empty((n, capacity, 2), dtype=np.float64)
        self.pairs = _pairs(self.buffer)
        self.counts = np.zeros(n, dtype=np.uint64)
        self.paths = FtPaths(self.buffer.ctypes.data, capacity,
                                   self.counts.ctypes.data)
        self.max_points = max_points
        self.total = np.zeros(n, dtype=np.int64)
        self.cut = np.zeros(n, dtype=bool)
        self.chunks = []  # (counts, positions in seed order) per call

    def __call__(self, state):
        counts = self.counts.astype(np.int64)
        if counts.any():
            written = np.arange(self.buffer.shape[1]) < counts[:, None]
            self.chunks.append((counts, self.pairs[written]))
        self.total += counts
        self.counts[:] = 0
        if self.max_points is not None:
            over = self.total > self.max_points
            full = (self.total == self.max_points) & state.paused()
            cut = (over | full) & ~self.cut
            # A final reason other than OUTSIDE's would do: ft_trace skips
            # the seed from now on; the reported reason is max_points.
            state.reason[cut] = FT_OUTSIDE
            self.cut |= cut

    def lines(self, state):
        """(points, offsets, codes, iterations) of the batch, seed order:
        each call's positions go straight to their place in the result."""
        lengths = self.total
        if self.max_points is not None:
            lengths = np.minimum(lengths, self.max_points)
        offsets = np.concatenate(([0], np.cumsum(lengths))).astype(np.int64)
        pairs = np.empty(offsets[-1], dtype=np.complex128)
        placed = np.zeros(lengths.size, dtype=np.int64)
        while self.chunks:
            counts, chunk = self.chunks.pop(0)
            # Position j of the chunk is seed s's (placed[s] + rank)-th:
            # its place is offsets[s] + placed[s] + j - (chunk start of s).
            shift = offsets[:-1] + placed - (np.cumsum(counts) - counts)
            place = np.repeat(shift, counts) + np.arange(len(chunk))
            if self.cut.any():
                keep = place < np.repeat(offsets[1:], counts)
                place, chunk = place[keep], chunk[keep]
            pairs[place] = chunk
            placed += counts
        codes = state.reason.copy()
        codes[self.cut] = MAX_POINTS
        points = pairs.view(np.float64).reshape(-1, 2)
        return points, offsets, codes, state.iterations.copy()


def _trace_lines(runner, ys, xs, backward, max_steps, max_points):
    """Lines of every seed in ys, xs (copies are traced), batch by batch."""
    parts = []
    for first in range(0, ys.size, BATCH_SEEDS):
        y = ys[first:first + BATCH_SEEDS].copy()
        x = xs[first:first + BATCH_SEEDS].copy()
        collect = _Collector(y.size, max_steps, max_points)
        state = runner.trace(y, x, backward, paths=collect.paths,
                             after_chunk=collect)
        parts.append(collect.lines(state))
    if not parts:
        empty = np.empty(0, dtype=np.uint8)
        return (np.empty((0, 2)), np.zeros(1, dtype=np.int64), empty,
                np.empty(0, dtype=np.uint64))
    points = np.concatenate([p[0] for p in parts])
    ends = np.cumsum([0] + [p[1][-1] for p in parts[:-1]])
    offsets = np.concatenate(
        [[0]] + [p[1][1:] + e for p, e in zip(parts, ends)]).astype(np.int64)
    return (points, offsets, np.concatenate([p[2] for p in parts]),
            np.concatenate([p[3] for p in parts]))


def _join(back, forward):
    """Each seed's backward line reversed, then its forward line; the seed,
    first point of both, is kept once."""
    b_pts, b_off = _pairs(back[0]), back[1]
    f_pts, f_off = _pairs(forward[0]), forward[1]
    b_len, f_len = np.diff(b_off), np.diff(f_off)
    b_used = np.where(f_len > 0, np.maximum(b_len - 1, 0), b_len)
    lengths = b_used + f_len
    offsets = np.concatenate(([0], np.cumsum(lengths))).astype(np.int64)
    seed = np.repeat(np.arange(lengths.size), lengths)
    rank = np.arange(seed.size) - offsets[seed]
    from_back = rank < b_used[seed]
    pairs = np.empty(seed.size, dtype=np.complex128)
    s, r = seed[from_back], rank[from_back]
    pairs[from_back] = b_pts[b_off[s] + b_len[s] - 1 - r]
    s, r = seed[~from_back], rank[~from_back]
    pairs[~from_back] = f_pts[f_off[s] + r - b_used[s]]
    return pairs.view(np.float64).reshape(-1, 2), offsets


def _opposite(backward):
    """The backward flag whose direction factor (int8)(1 - 2 * backward)
    is the negation of that of `backward`."""
    factor = (1 - 2 * backward + 128) % 256 - 128
    return (1 + factor) // 2


def _seed_coordinates(ys, xs):
    """Flat float64 copies of the seed coordinates."""
    ys, xs = _checks.reals("ys", ys), _checks.reals("xs", xs)
    if ys.shape != xs.shape:
        raise ValueError(
            f"ys, xs: expected the same shape, got {ys.shape} and "
            f"{xs.shape}")
    return ys.reshape(-1), xs.reshape(-1)


def streamlines(field, ys, xs, step, max_steps, *, tol=None, backward=0,
                both_directions=False, workers=1, max_points=None,
                progress=False):
    """The trajectory of every seed, with the reason it ended.

    field: a CellField. ys, xs: the seeds' row and column coordinates,
    real numpy arrays (any layout), sequences or numbers, of the same
    shape; copied, never written. Other objects are refused.
    tol=None traces with explicit Euler at the fixed step; a number traces
    with Heun's method under step-size control with that tolerance: the
    methods of explicit_euler and flowtrace, whose final positions every
    line ends at exactly, bit for bit.
    Each line holds the seed, then the position after every iteration
    that moved it. both_directions: each line is the backward trace
    reversed, then the forward one (the seed once, in between); `backward`
    sets which of the two is "forward".
    max_points: at most this many positions per line (per direction); a
    line cut there ends with the reason "max_points". None: no limit, the
    buffers grow as the lines do (memory follows the result).
    workers, progress: as for explicit_euler. Ctrl-C raises
    KeyboardInterrupt within about a second; the seed arrays are never
    written, so nothing is left half done.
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
    total = float(ys.size) * float(max_steps) * len(directions)
    with _runner.Runner(field, method, step, tol, max_steps, workers=workers,
                        progress=progress, total=total,
                        description="streamlines") as runner:
        traced = [_trace_lines(runner, ys, xs, d, max_steps, max_points)
                  for d in directions]
    forward = traced[0]
    if not both_directions:
        return Streamlines(*forward)
    points, offsets = _join(traced[1], forward)
    return Streamlines(points, offsets, forward[2], forward[3],
                       start=(traced[1][2], traced[1][3]))

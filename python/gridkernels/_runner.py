"""Running the tracers through ft_trace, cancellable (_cancellable).

The three tracers make one ft_trace call per seed array, without a state:
the library then needs no memory per seed, and a cancelled call leaves
every seed at the start of an iteration of its own trace. streamlines
makes calls with the resumable per-seed state (iterations done, Heun step
size, stop reason) and trajectory buffers, one after another until every
seed is final, emptying the buffers in between; the positions and lines
of such a sequence are exactly those of one uninterrupted call.

The progress shown is in iterations: those ft_trace counts while a call
runs, and all of max_steps for a seed once its trace is final (most end
before max_steps), so that the display ends at its total.
"""

import ctypes

import numpy as np

from ._cancellable import cancellable_call
from ._capi import (FT_BUFFER_FULL, FT_RUNNING, FtField, FtParams, FtState,
                    raise_for_status)
from ._loader import library, team
from ._progress import progress_bar


def threads_option(workers, n_seeds):
    """gk_options.threads for `workers`: -1 is every core; more threads
    than seeds would only wait."""
    if workers == -1:
        return -1
    return max(1, min(workers, n_seeds))


def ft_trace():
    """The library's ft_trace, looked up at every call (so that tests can
    put a failing one in its place)."""
    return library("flowtrace").ft_trace


def c_field(field):
    planes = [p.ctypes.data for p in field.planes()]
    return FtField(*planes, field.n_rows, field.n_cols)


class SeedState:
    """ft_state's arrays for n seeds (17 bytes a seed); zero-filled means
    not started."""

    def __init__(self, n):
        self.iterations = np.zeros(n, dtype=np.uint64)
        self.h = np.zeros(n, dtype=np.float64)
        self.reason = np.zeros(n, dtype=np.uint8)

    def struct(self):
        return FtState(self.iterations.ctypes.data, self.h.ctypes.data,
                       self.reason.ctypes.data, 0)

    def paused(self):
        """Mask of the seeds a later call goes on with."""
        return (self.reason == FT_RUNNING) | (self.reason == FT_BUFFER_FULL)

    def credited(self, max_steps):
        """Progress of every seed: iterations done, or all of max_steps
        once its trace is final."""
        done = self.iterations.astype(np.float64)
        done[~self.paused()] = float(max_steps)
        return float(done.sum())


class Runner:
    """Runs one tracer method over any number of seed arrays and calls,
    sharing one progress display."""

    def __init__(self, field, method, step, tol, max_steps, *, workers=1,
                 progress=False, total=0.0, description="trace"):
        self.field = c_field(field)
        self.planes = field.planes()
        self.params = FtParams(method, 0, step, tol, max_steps)
        self.max_steps = max_steps
        self.workers = workers
        self._bar = progress_bar(progress, total, description)
        self._shown = 0.0
        self.done = 0.0  # progress of the calls that have returned

    def __enter__(self):
        self._bar.__enter__()
        return self

    def __exit__(self, *exc):
        return self._bar.__exit__(*exc)

    def _show(self, amount):
        if amount > self._shown:
            self._bar.advance(amount - self._shown)
            self._shown = amount

    def settle(self, done):
        """The calls so far have done `done` of the total."""
        self.done = done
        self._show(done)

    def call(self, ys, xs, backward, raster=None, state=None, paths=None,
             keep=()):
        """One ft_trace call over the seeds ys, xs (1-D float64 views,
        written in place); raises what a failed status stands for. keep:
        the arrays the paths record points into."""
        self.params.backward = backward
        threads = threads_option(self.workers, ys.size)
        base = self.done
        arguments = (ctypes.byref(self.field), ctypes.byref(self.params),
                     ys.ctypes.data, xs.ctypes.data, ys.size,
                     None if raster is None else raster.ctypes.data,
                     None if state is None else ctypes.byref(state.struct()),
                     None if paths is None else ctypes.byref(paths))
        show = None if not self._bar.shows else (
            lambda count: self._show(base + count))
        keep = (self.planes, ys, xs, raster, state) + tuple(keep)
        status = cancellable_call(ft_trace(), arguments, threads, show,
                                  team("flowtrace", threads), keep)
        raise_for_status(status, "ft_trace", threads=threads)

    def trace(self, ys, xs, backward, raster=None):
        """Trace every seed of ys, xs to its end in one call."""
        if ys.size:
            self.call(ys, xs, backward, raster)
        self.settle(self.done + float(ys.size) * float(self.max_steps))


def run(field, method, ys, xs, step, tol, max_steps, backward, raster=None,
        *, workers=1, progress=False, description="trace"):
    """One plain tracer call over the seeds ys, xs (1-D views written in
    place)."""
    total = float(ys.size) * float(max_steps)
    with Runner(field, method, step, tol, max_steps, workers=workers,
                progress=progress, total=total,
                description=description) as runner:
        runner.trace(ys, xs, backward, raster)

"""Running the cell-field tracers through ft_trace (each call through
_calls, so cancellable and shown).

The three in-place tracers make one ft_trace call per seed array, without
a state: the library then needs no memory per particle, and a cancelled
call leaves every particle at the start of a step of its own trace.
streamlines makes calls with the resumable per-particle state (steps
done, Heun step size, stop reason) and trajectory buffers, one after
another until every particle is final, emptying the buffers in between;
the positions and lines of such a sequence are exactly those of one
uninterrupted call.

The progress shown is in steps: those ft_trace counts while a call runs,
and all of max_steps for a particle once its trace is final (most end
before max_steps), so that the display ends at its total.
"""

import ctypes

import numpy as np

from ._calls import Calls
from ._capi import FT_BUFFER_FULL, FT_RUNNING, FtField, FtParams, FtState
from ._progress import progress_bar


def c_field(field):
    planes = [p.ctypes.data for p in field.planes()]
    return FtField(*planes, field.n_rows, field.n_cols)


def expected_steps(n_seeds, max_steps, directions=1):
    """The progress total of tracing n_seeds seeds (in each of
    `directions` directions): all of max_steps for each, the most a trace
    makes."""
    return float(n_seeds) * float(max_steps) * directions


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
        self._bar = progress_bar(progress, total, description)
        self.calls = Calls("flowtrace", workers, self._bar)

    def __enter__(self):
        self._bar.__enter__()
        return self

    def __exit__(self, *exc):
        return self._bar.__exit__(*exc)

    @property
    def done(self):
        """Progress of the calls so far."""
        return self.calls.done

    def settle(self, done):
        """The calls so far have done `done` of the total."""
        self.calls.settle(done)

    def call(self, ys, xs, backward, raster=None, state=None, paths=None,
             keep=()):
        """One ft_trace call over the seeds ys, xs (1-D float64 views,
        written in place); raises what a failed status stands for. keep:
        the arrays the paths record points into."""
        self.params.backward = backward
        self.calls("ft_trace", ctypes.byref(self.field),
                   ctypes.byref(self.params), ys.ctypes.data, xs.ctypes.data,
                   ys.size, None if raster is None else raster.ctypes.data,
                   None if state is None else ctypes.byref(state.struct()),
                   None if paths is None else ctypes.byref(paths),
                   items=ys.size,
                   keep=(self.planes, ys, xs, raster, state) + tuple(keep))

    def trace(self, ys, xs, backward, raster=None):
        """Trace every seed of ys, xs to its end in one call."""
        start = self.done
        if ys.size:
            self.call(ys, xs, backward, raster)
        self.settle(start + expected_steps(ys.size, self.max_steps))


def run(field, method, ys, xs, step, tol, max_steps, backward, raster=None,
        *, workers=1, progress=False, description="trace"):
    """One plain tracer call over the seeds ys, xs (1-D views written in
    place)."""
    with Runner(field, method, step, tol, max_steps, workers=workers,
                progress=progress, total=expected_steps(ys.size, max_steps),
                description=description) as runner:
        runner.trace(ys, xs, backward, raster)

"""Running a tracer call through ft_trace in chunks of iterations.

A long call is split into calls of a few iterations per seed through the
resumable per-seed state (iterations done, current Heun step size, stop
reason) that ft_trace keeps in arrays we own. Between two chunks Python
gets control back: it can draw progress and honour Ctrl-C. The positions
after any sequence of chunks that finishes every seed are exactly those of
one uninterrupted call, so splitting is invisible in the results.

The per-seed budget of a chunk follows the measured rate of iterations per
second, so that one chunk takes about CHUNK_SECONDS whatever the field,
method, seed count or thread count.
"""

import ctypes
import signal
import threading
import time

import numpy as np

from ._capi import (FT_BUFFER_FULL, FT_RUNNING, FtField, FtParams, FtState,
                    GkOptions, raise_for_status)
from ._loader import library
from ._progress import progress_bar

# Wall time one chunk aims at: Ctrl-C is honoured within about this long.
# Every chunk costs the tracers a pause and a resume of each seed, which
# measured up to a few tens of percent of 0.1 s chunks of Heun traces; a
# quarter of a second keeps that small and the interrupt prompt.
CHUNK_SECONDS = 0.25
# Iterations of all seeds together in the first chunk, before any rate is
# known: a few milliseconds on one core.
FIRST_CHUNK_ITERATIONS = 1 << 16
# A chunk's budget grows at most this much over the last one, so that one
# fast chunk (seeds that end at once) cannot make the next one long.
MAX_GROWTH = 8


def ft_trace():
    """The library's ft_trace, looked up at every call (so that tests can
    put a failing one in its place)."""
    return library("flowtrace").ft_trace


def c_field(field):
    planes = [p.ctypes.data for p in field.planes()]
    return FtField(*planes, field.n_rows, field.n_cols)


class SeedState:
    """ft_state's arrays for n seeds; zero-filled means not started."""

    def __init__(self, n):
        self.iterations = np.zeros(n, dtype=np.uint64)
        self.h = np.zeros(n, dtype=np.float64)
        self.reason = np.zeros(n, dtype=np.uint8)

    def struct(self, budget):
        return FtState(self.iterations.ctypes.data, self.h.ctypes.data,
                     self.reason.ctypes.data, budget)

    def paused(self):
        """Mask of the seeds a later call goes on with."""
        return (self.reason == FT_RUNNING) | (self.reason == FT_BUFFER_FULL)

    def credited(self, max_steps):
        """Progress of every seed: iterations done, or all of max_steps
        once its trace is final (most seeds end before max_steps)."""
        done = self.iterations.astype(np.float64)
        done[~self.paused()] = float(max_steps)
        return float(done.sum())


class _Interrupts:
    """Holds Ctrl-C back while a chunk runs, raising KeyboardInterrupt
    between chunks, where every array is in its documented state.

    Only the main thread receives signals; elsewhere, or when the program
    replaced Python's own SIGINT handler, nothing is changed."""

    def __init__(self):
        self.pending = False
        self._previous = None

    def __enter__(self):
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT)
                is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._note)
        return self

    def _note(self, signum, frame):
        self.pending = True

    def check(self):
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        # A Ctrl-C that came during the last chunk is not lost.
        if self.pending and exc[0] is None:
            raise KeyboardInterrupt
        return False


class _Budget:
    """The per-seed iteration budget of the next chunk, from the rate of
    iterations per second measured over the chunks so far."""

    def __init__(self, max_steps, fixed=None):
        self.max_steps = max(1, max_steps)
        self.fixed = fixed
        self.rate = None  # iterations per second, all seeds and threads
        self.last = None

    def next(self, active):
        if self.fixed is not None:
            budget = self.fixed
        elif self.rate is None:
            budget = FIRST_CHUNK_ITERATIONS // max(active, 1)
        else:
            budget = int(self.rate * CHUNK_SECONDS / max(active, 1))
            budget = min(budget, self.last * MAX_GROWTH)
        budget = int(min(max(budget, 1), self.max_steps))
        self.last = budget
        return budget

    def observe(self, iterations, seconds):
        if self.fixed is None and iterations > 0:
            self.rate = iterations / max(seconds, 1e-6)
        elif self.fixed is None:
            self.last = min(self.last * MAX_GROWTH, self.max_steps)


def threads_option(workers, n_seeds):
    """gk_options.threads for `workers`: -1 is every core; more threads
    than seeds would only wait."""
    if workers == -1:
        return -1
    return max(1, min(workers, n_seeds))


class Runner:
    """Runs one tracer method over any number of seed arrays, sharing one
    progress display, one Ctrl-C guard and the measured rate."""

    def __init__(self, field, method, step, tol, max_steps, *, workers=1,
                 progress=False, total=0.0, description="trace", budget=None):
        self.field = c_field(field)
        self.params = FtParams(method, 0, step, tol, max_steps)
        self.max_steps = max_steps
        self.workers = workers
        self.budget = _Budget(max_steps, budget)
        self._bar = progress_bar(progress, total, description)
        self._interrupts = _Interrupts()

    def __enter__(self):
        self._bar.__enter__()
        self._interrupts.__enter__()
        return self

    def __exit__(self, *exc):
        try:
            self._interrupts.__exit__(*exc)
        finally:
            self._bar.__exit__(*exc)
        return False

    def trace(self, ys, xs, backward, raster=None, *, paths=None,
              after_chunk=None):
        """Trace the seeds in ys, xs (1-D float64 views, written in place)
        to their ends in the direction `backward`. paths: a ctypes Paths
        record whose buffers the caller empties in after_chunk(state),
        called after every chunk. Returns the final SeedState."""
        n = ys.size
        self.params.backward = backward
        state = SeedState(n)
        if n == 0:
            return state
        options = GkOptions(threads_option(self.workers, n), 0)
        fn = ft_trace()
        y_ptr, x_ptr = ys.ctypes.data, xs.ctypes.data
        r_ptr = None if raster is None else raster.ctypes.data
        paths_ref = None if paths is None else ctypes.byref(paths)
        done = state.credited(self.max_steps)
        while True:
            active = int(np.count_nonzero(state.paused()))
            if active == 0:
                return state
            budget = self.budget.next(active)
            c_state = state.struct(budget)
            before = float(state.iterations.sum(dtype=np.float64))
            start = time.perf_counter()
            status = fn(ctypes.byref(self.field), ctypes.byref(self.params),
                        y_ptr, x_ptr, n, r_ptr, ctypes.byref(c_state),
                        paths_ref, ctypes.byref(options))
            raise_for_status(status, "ft_trace", threads=options.threads)
            seconds = time.perf_counter() - start
            self.budget.observe(
                float(state.iterations.sum(dtype=np.float64)) - before,
                seconds)
            if after_chunk is not None:
                after_chunk(state)
            now = state.credited(self.max_steps)
            self._bar.advance(now - done)
            done = now
            self._interrupts.check()


def run(field, method, ys, xs, step, tol, max_steps, backward, raster=None,
        *, workers=1, progress=False, budget=None, description="trace"):
    """One plain tracer call over the seeds ys, xs (1-D views written in
    place), in chunks. Returns the final SeedState."""
    total = float(ys.size) * float(max_steps)
    with Runner(field, method, step, tol, max_steps, workers=workers,
                progress=progress, total=total, description=description,
                budget=budget) as runner:
        return runner.trace(ys, xs, backward, raster)

"""How the package makes its C calls: each tracer call is one ft_trace
call, giving exactly the bits of the plain export on any thread count;
calls run cancellable (a helper thread on the main thread, so that Ctrl-C
can set the library's cancel flag); threads that cannot start raise."""

import _thread
import signal
import threading
import time

import numpy as np
import pytest

import gridkernels as gk
from gridkernels import _cancellable, _capi, _runner
from gridkernels._loader import library
from helpers import bits, once_under_way
from plain import (EULER, HEUN, MARGIN, RASTERIZE, drifting_gyre, plain,
                   random_seeds)

MAX_STEPS = 300
STEP, TOL = 0.08, 1e-4
TRACERS = {EULER: lambda f, y, x, **k: gk.explicit_euler(f, y, x, STEP,
                                                         MAX_STEPS, **k),
           HEUN: lambda f, y, x, **k: gk.flowtrace(f, y, x, STEP, TOL,
                                                   MAX_STEPS, **k),
           RASTERIZE: lambda f, y, x, **k: gk.flowtrace_rasterize(
               f, y, x, STEP, TOL, MAX_STEPS, **k)}


@pytest.fixture(scope="module")
def gyre():
    return drifting_gyre()


def seeds_with_edge_cases(field, method):
    """Random seeds, some beyond the domain (they leave early or are not
    traced), plus a NaN seed, one on the far bound and one at infinity."""
    ys, xs = random_seeds(field, 200, MARGIN[method], spill=1.0)
    edge_y = [np.nan, field.n_rows - MARGIN[method], 3.0, np.inf]
    edge_x = [2.0, 5.0, np.nan, 1.0]
    return np.concatenate([ys, edge_y]), np.concatenate([xs, edge_x])


def assert_same_result(method, field, ys, xs, got, backward=0):
    want = plain(method, field, ys, xs, STEP, MAX_STEPS, tol=TOL,
                 backward=backward)
    assert np.array_equal(bits(got[0]), bits(want[0]))
    assert np.array_equal(bits(got[1]), bits(want[1]))
    if method == RASTERIZE:
        assert np.array_equal(got[2], want[2])
        assert want[2].any()


@pytest.mark.parametrize("workers", [1, 2, 3, 16, -1])
@pytest.mark.parametrize("backward", [0, 1])
@pytest.mark.parametrize("method", [EULER, HEUN, RASTERIZE])
def test_every_thread_count_gives_the_plain_call(gyre, method, backward,
                                                 workers):
    ys, xs = seeds_with_edge_cases(gyre, method)
    got = TRACERS[method](gyre, ys.copy(), xs.copy(), backward=backward,
                          workers=workers)
    assert_same_result(method, gyre, ys, xs, got, backward)


def calls_on(thread_target):
    """Where cancellable_call runs a recording function, called from
    thread_target's thread: the names of the threads it ran on."""
    ran_on = []

    def record(options):
        ran_on.append(threading.current_thread().name)
        return _capi.GK_OK

    thread_target(lambda show=None: _cancellable.cancellable_call(
        record, (), 1, show))
    return ran_on


def on_a_worker(call):
    t = threading.Thread(target=call, name="worker")
    t.start()
    t.join()


def test_the_main_thread_calls_through_a_helper_others_call_directly():
    assert calls_on(lambda call: call()) == ["gridkernels call"]
    assert calls_on(on_a_worker) == ["worker"]
    # With a display to update, the calling thread waits and draws.
    shown = []
    assert calls_on(lambda call: on_a_worker(
        lambda: call(show=shown.append))) == ["gridkernels call"]
    assert shown and shown[-1] == 0


def test_the_progress_counter_is_shown_up_to_the_iterations_made(gyre):
    ys, xs = random_seeds(gyre, 400, 1.5, rng_seed=2)
    shown = []
    runner = _runner.Runner(gyre, _capi.FT_HEUN, STEP, TOL, 10**4)
    with runner:
        runner._show = shown.append
        state = _runner.SeedState(ys.size)
        runner._bar.shows = True
        runner.call(ys.copy(), xs.copy(), 0, state=state)
    made = int(state.iterations.sum())
    assert made > 10**4 and shown == sorted(shown) and shown[-1] == made


def test_ctrl_c_stops_the_call_before_it_raises(gyre):
    """An interrupt of the waiting thread sets the cancel flag; the call
    returns before KeyboardInterrupt is raised, so nothing is written
    afterwards, and every seed stands where its own trace passes."""
    ys, xs = random_seeds(gyre, 2000, 1.5, rng_seed=6)
    seeds = ys.copy(), xs.copy()
    restore = once_under_way(library("flowtrace"), "ft_trace", 0,
                             _thread.interrupt_main)
    # interrupt_main raises only where SIGINT has Python's own handler,
    # which a run in the background (SIGINT ignored) lacks.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            gk.flowtrace(gyre, ys, xs, 1e-3, 1e-7, 10**5, workers=2)
    finally:
        restore()
        signal.signal(signal.SIGINT, handler)
    after = ys.copy(), xs.copy()
    time.sleep(0.2)
    assert np.array_equal(bits(ys), bits(after[0]))
    assert np.array_equal(bits(xs), bits(after[1]))
    moved = np.flatnonzero(bits(ys) != bits(seeds[0]))
    assert 0 < moved.size < ys.size
    for s in moved[-4:]:
        line = gk.streamlines(gyre, seeds[0][s:s + 1], seeds[1][s:s + 1],
                              1e-3, 10**5, tol=1e-7)
        assert (bits(line.points) == bits(np.array([ys[s], xs[s]]))).all(
            1).any()


class ThreadsFailFrom:
    """ft_trace whose calls on more than one thread fail to start their
    threads from the call numbered `first` on (GK_ERR_THREADS, nothing
    written), as when the system runs out of threads in mid-run."""

    def __init__(self, monkeypatch, first):
        self.real = _runner.ft_trace()
        self.first, self.calls, self.threads = first, 0, []
        monkeypatch.setattr(_runner, "ft_trace", lambda: self)

    def __call__(self, *args):
        self.calls += 1
        threads = args[-1]._obj.threads
        self.threads.append(threads)
        if threads != 1 and self.calls >= self.first:
            return _capi.GK_ERR_THREADS
        return self.real(*args)


def test_threads_failing_at_the_start_raise_with_nothing_written(
        gyre, monkeypatch):
    fake = ThreadsFailFrom(monkeypatch, first=1)
    ys, xs = random_seeds(gyre, 50, 1.5)
    before = ys.copy(), xs.copy()
    with pytest.raises(RuntimeError, match="workers: could not start 4"):
        gk.flowtrace(gyre, ys, xs, STEP, TOL, MAX_STEPS, workers=4)
    assert np.array_equal(bits(ys), bits(before[0]))
    assert np.array_equal(bits(xs), bits(before[1]))
    assert fake.threads == [4]


def test_threads_failing_in_mid_run_raise_as_at_the_start(gyre, monkeypatch):
    """One rule for every C call of a call: threads that cannot be started
    raise RuntimeError. Here streamlines, whose short buffers take many C
    calls, meets it at its third."""
    monkeypatch.setattr(gk.trajectories, "POINT_BUFFER", 64)
    fake = ThreadsFailFrom(monkeypatch, first=3)
    ys, xs = random_seeds(gyre, 50, 1.5)
    with pytest.raises(RuntimeError, match="^workers: could not start 4 "
                       "threads"):
        gk.streamlines(gyre, ys, xs, STEP, MAX_STEPS, tol=TOL, workers=4)
    assert fake.threads == [4, 4, 4]

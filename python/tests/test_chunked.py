"""Tracer calls split into chunks of iterations (the resumable state of
ft_trace) give exactly the bits of one plain call: for fixed budgets, for
the budget picked from the measured rate, and on any number of threads."""

import numpy as np
import pytest

import gridkernels as gk
from gridkernels import _capi, _runner
from helpers import bits
from plain import (EULER, HEUN, MARGIN, RASTERIZE, drifting_gyre, plain,
                   random_seeds)

METHODS = {EULER: _capi.FT_EULER, HEUN: _capi.FT_HEUN,
           RASTERIZE: _capi.FT_HEUN_RASTERIZE}
MAX_STEPS = 300
STEP, TOL = 0.08, 1e-4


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


def chunked(method, field, ys, xs, budget, *, backward=0, workers=1):
    ys, xs = ys.copy(), xs.copy()
    raster = np.zeros(field.shape, np.uint8) if method == RASTERIZE else None
    state = _runner.run(field, METHODS[method], ys, xs, STEP, TOL, MAX_STEPS,
                        backward, raster, workers=workers, budget=budget)
    return ys, xs, raster, state


def assert_same_result(method, field, ys, xs, got, backward=0):
    want = plain(method, field, ys, xs, STEP, MAX_STEPS, tol=TOL,
                 backward=backward)
    assert np.array_equal(bits(got[0]), bits(want[0]))
    assert np.array_equal(bits(got[1]), bits(want[1]))
    if method == RASTERIZE:
        assert np.array_equal(got[2], want[2])
        assert want[2].any()


@pytest.mark.parametrize("budget", [1, 7, MAX_STEPS])
@pytest.mark.parametrize("backward", [0, 1])
@pytest.mark.parametrize("method", [EULER, HEUN, RASTERIZE])
def test_fixed_budgets_give_one_call(gyre, method, backward, budget):
    ys, xs = seeds_with_edge_cases(gyre, method)
    got = chunked(method, gyre, ys, xs, budget, backward=backward)
    assert_same_result(method, gyre, ys, xs, got, backward)
    state = got[3]
    # Every seed is finished, none is left paused.
    assert not state.paused().any()
    assert (state.iterations <= MAX_STEPS).all()


@pytest.mark.parametrize("method", [EULER, HEUN, RASTERIZE])
def test_final_reasons_and_iterations(gyre, method):
    ys, xs = seeds_with_edge_cases(gyre, method)
    _, _, _, state = chunked(method, gyre, ys, xs, 7)
    margin = MARGIN[method]
    outside = ~((ys >= 0) & (ys <= gyre.n_rows - margin)
                & (xs >= 0) & (xs <= gyre.n_cols - margin))
    assert (state.reason[outside] == _capi.FT_OUTSIDE).all()
    assert (state.iterations[outside] == 0).all()
    ran_out = state.reason == _capi.FT_MAX_STEPS
    assert (state.iterations[ran_out] == MAX_STEPS).all()
    ended = np.isin(state.reason, [_capi.FT_LEFT_DOMAIN, _capi.FT_STUCK])
    assert ((state.iterations[ended] >= 1)
            & (state.iterations[ended] <= MAX_STEPS)).all()
    # Euler traces leave through the far edge; Heun traces stall before it
    # (their trial points leave first).
    early = _capi.FT_LEFT_DOMAIN if method == EULER else _capi.FT_STUCK
    assert set(np.unique(state.reason)) >= {
        _capi.FT_MAX_STEPS, _capi.FT_OUTSIDE, early}


@pytest.mark.parametrize("method", [EULER, HEUN, RASTERIZE])
def test_rate_driven_budget_gives_one_call(gyre, method, monkeypatch):
    """Chunks as short as the clock allows: many chunks of changing size."""
    monkeypatch.setattr(_runner, "CHUNK_SECONDS", 1e-7)
    monkeypatch.setattr(_runner, "FIRST_CHUNK_ITERATIONS", 1)
    budgets = []
    original = _runner._Budget.next

    def next_logged(self, active):
        budgets.append(original(self, active))
        return budgets[-1]

    monkeypatch.setattr(_runner._Budget, "next", next_logged)
    ys, xs = seeds_with_edge_cases(gyre, method)
    got = chunked(method, gyre, ys, xs, None)
    assert_same_result(method, gyre, ys, xs, got)
    assert len(budgets) > 10


@pytest.mark.parametrize("workers", [1, 2, 3, 16, -1])
@pytest.mark.parametrize("method", [EULER, HEUN, RASTERIZE])
def test_threads_and_chunks_give_one_call(gyre, method, workers):
    ys, xs = seeds_with_edge_cases(gyre, method)
    got = chunked(method, gyre, ys, xs, 5, workers=workers)
    assert_same_result(method, gyre, ys, xs, got)


def test_budget_follows_the_measured_rate():
    budget = _runner._Budget(10**9)
    first = budget.next(1000)
    assert first == _runner.FIRST_CHUNK_ITERATIONS // 1000
    # 1e8 iterations a second over 1000 seeds: 2.5e4 per seed in 0.25 s, but
    # at most MAX_GROWTH times the last budget.
    budget.observe(1000 * first, 1000 * first / 1e8)
    assert budget.next(1000) == first * _runner.MAX_GROWTH
    budget.observe(100, 1e-6)
    assert budget.next(1000) == first * _runner.MAX_GROWTH ** 2
    for _ in range(10):
        budget.observe(1e8 * _runner.CHUNK_SECONDS, _runner.CHUNK_SECONDS)
        last = budget.next(1000)
    assert last == int(1e8 * _runner.CHUNK_SECONDS / 1000)
    # Never below one iteration, never above max_steps.
    budget.observe(1, 100.0)
    assert budget.next(10**6) == 1
    assert _runner._Budget(5).next(1) == 5
    assert _runner._Budget(0).next(1) == 1
    assert _runner._Budget(10, fixed=3).next(1) == 3


@pytest.mark.parametrize("workers,expected", [(1, 1), (4, 4), (100, 10),
                                              (-1, -1)])
def test_threads_option(workers, expected):
    assert _runner.threads_option(workers, 10) == expected


def test_public_tracers_accept_all_cores(gyre):
    ys, xs = random_seeds(gyre, 300, 1.5, rng_seed=4)
    for tracer, extra, method in [(gk.explicit_euler, (), EULER),
                                  (gk.flowtrace, (TOL,), HEUN)]:
        got = tracer(gyre, ys.copy(), xs.copy(), STEP, *extra, MAX_STEPS,
                     workers=-1)
        assert_same_result(method, gyre, ys, xs, got)
    got = gk.flowtrace_rasterize(gyre, ys.copy(), xs.copy(), STEP, TOL,
                                 MAX_STEPS, workers=-1)
    assert_same_result(RASTERIZE, gyre, ys, xs, got)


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
    """One rule for every C call of a tracer call: threads that cannot be
    started raise RuntimeError. The failed call wrote nothing, so every
    seed holds its position after the calls before it."""
    fake = ThreadsFailFrom(monkeypatch, first=3)
    ys, xs = random_seeds(gyre, 50, 1.5)
    with pytest.raises(RuntimeError, match="^workers: could not start 4 "
                       "threads"):
        chunked(HEUN, gyre, ys, xs, 7, workers=4)
    assert fake.threads == [4, 4, 4]

"""How the package makes its C calls: each tracer call is one ft_trace
call, giving exactly the bits of the plain export on any thread count;
calls run cancellable (a helper thread on the main thread, so that Ctrl-C
can set the library's cancel flag); threads that cannot start raise."""

import _thread
import signal
import threading

import numpy as np
import pytest

import gridkernels as gk
from gridkernels import _calls, _cancellable, _capi, _loader, _runner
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
        runner.calls._show = shown.append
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
        # The C call had returned when the exception came: nothing can
        # write the seeds any more.
        assert restore.running() == 0
    finally:
        restore()
        signal.signal(signal.SIGINT, handler)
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
        real = _calls.entry_point
        self.real = real("flowtrace", "ft_trace")
        self.first, self.calls, self.threads = first, 0, []
        monkeypatch.setattr(_calls, "entry_point", lambda library, name: (
            self if name == "ft_trace" else real(library, name)))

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


# --- one call path for every entry point -------------------------------------

def node_gyre():
    """A small unsteady node field and particles inside it."""
    t = np.linspace(0.0, 4.0, 5)
    y, x = np.linspace(0.0, 1.0, 17), np.linspace(0.0, 2.0, 33)
    tt, yy, xx = np.meshgrid(t, y, x, indexing="ij")
    u = -np.pi * np.sin(np.pi * xx) * np.cos(np.pi * yy) * (1 + 0.1 * tt)
    v = np.pi * np.cos(np.pi * xx) * np.sin(np.pi * yy)
    field = gk.Field(u, v, times=t, coords=(y, x))
    rng = np.random.default_rng(4)
    points = np.column_stack([rng.uniform(0.1, 0.9, 40),
                              rng.uniform(0.1, 1.9, 40)])
    return field, points


def package_call(gyre, which):
    """A call of the kind `which`, on two threads, and the entry points
    it reaches, in order."""
    field, points = node_gyre()
    ys, xs = random_seeds(gyre, 50, 1.5)
    grid = (np.linspace(0.2, 0.8, 6), np.linspace(0.2, 1.8, 9))
    image = np.full((32, 32), 120, np.uint8)
    image[::8] = 0
    seeds = np.arange(1, 32, 8, dtype=np.uint64) * 32 + 3
    calls = {
        "flowtrace": (["ft_trace"], lambda: gk.flowtrace(
            gyre, ys.copy(), xs.copy(), STEP, TOL, MAX_STEPS, workers=2)),
        "streamlines": (["ft_trace"], lambda: gk.streamlines(
            gyre, ys, xs, STEP, MAX_STEPS, tol=TOL, workers=2)),
        "advect": (["ft_advect"], lambda: gk.advect(
            field, points, 0.0, 3.5, dt=0.1, workers=2)),
        "pathlines": (["ft_advect"], lambda: gk.pathlines(
            field, points, 0.0, 3.5, dt=0.1, workers=2)),
        "flow_map": (["ft_flow_map"], lambda: gk.flow_map(
            field, 0.0, T=3.0, grid=grid, dt=0.1, workers=2)),
        "ftle": (["ft_flow_map", "ft_ftle"], lambda: gk.ftle(
            field, 0.0, T=3.0, grid=grid, dt=0.1, workers=2)),
        "extract_mask": (["sg_grow_typed"], lambda: gk.extract_mask(
            image, seeds, gk.neighbor_table(image.shape, 4), 0.01,
            workers=2)),
        "extract_mask_er": (["sg_grow_typed"],
                            lambda: gk.extract_mask_er(
                                image, image, seeds, None, 0.01, workers=2)),
    }
    return calls[which]


CALLS = ["flowtrace", "streamlines", "advect", "pathlines", "flow_map",
         "ftle", "extract_mask", "extract_mask_er"]


class Recorded:
    """Every entry point the package calls, wrapped: each call's name and
    options recorded, and the cancel flag of the calls named in `cancel`
    set as they begin (as Ctrl-C would set it)."""

    def __init__(self, monkeypatch, cancel=()):
        self.seen = []
        real = _calls.entry_point

        def wrapped(library, name):
            function = real(library, name)

            def call(*arguments):
                options = arguments[-1]._obj
                self.seen.append((name, options))
                if name in cancel:
                    _capi.ctypes.c_int32.from_address(options.cancel).value = 1
                return function(*arguments)
            return call
        monkeypatch.setattr(_calls, "entry_point", wrapped)

    def names(self):
        return [name for name, _ in self.seen]


@pytest.mark.parametrize("which", CALLS)
def test_every_call_passes_the_team_a_cancel_flag_and_a_counter(
        gyre, monkeypatch, which):
    names, run = package_call(gyre, which)
    recorded = Recorded(monkeypatch)
    run()
    assert sorted(set(recorded.names())) == sorted(names)
    # The process's one team (none on a machine of one core).
    shared = _loader.team("flowtrace", 2)
    for name, options in recorded.seen:
        assert options.threads == 2, name
        assert options.cancel and options.progress, name
        assert options.team == shared, name


@pytest.mark.parametrize("which, cancelled",
                         [(c, None) for c in CALLS] + [("ftle", "ft_ftle")])
def test_every_call_stops_on_its_cancel_flag_and_raises(gyre, monkeypatch,
                                                        which, cancelled):
    """The flag the package passes is the one the library reads: set as a
    call begins, the call returns cancelled, and the package raises
    KeyboardInterrupt with no further call (ft_ftle, after its flow
    map, too)."""
    names, run = package_call(gyre, which)
    cancelled = cancelled or names[0]
    recorded = Recorded(monkeypatch, cancel=(cancelled,))
    with pytest.raises(KeyboardInterrupt):
        run()
    assert recorded.names() == names[:names.index(cancelled) + 1]

"""A lazily loaded series streamed through the engine: the bits of the
in-memory run for every window size, thread count, direction and dask
chunking; every snapshot read once, and every window after the first read
while the engine works on the one before; a failing read raises its own
exception in the caller once a window needs what failed (a run that ends
before never sees it); progress and Ctrl-C as for a series in memory; no
thread left behind."""

import subprocess
import sys
import threading

import numpy as np
import pytest

import gridkernels as gk
from gridkernels import _calls, _streaming
from test_advect import double_gyre, gyre_seeds, same_advection, same_lines

da = pytest.importorskip("dask.array")
import dask  # noqa: E402


class LoggedSeries:
    """u and v as dask arrays of `chunk` snapshots per chunk, each chunk
    read by a function that logs (component, first snapshot, whether an
    engine call was in hand) and raises OSError for the chunks in fail
    (logged apart)."""

    def __init__(self, fail=(), error=OSError, times=-1):
        self.log, self.failed = [], []
        self.in_call = 0
        self.fail = set(fail)
        self.error, self.times = error, times  # -1: every time

    def dask_array(self, name, a, chunk):
        n = a.shape[0]

        def read(k):
            if (name, k) in self.fail and self.times != 0:
                self.times -= 1
                self.failed.append((name, k, self.in_call > 0))
                raise self.error(f"{name}: snapshot {k} is unreadable")
            self.log.append((name, k, self.in_call > 0))
            return a[k:k + chunk]
        parts = [da.from_delayed(
            dask.delayed(read)(k, dask_key_name=f"read-{name}-{k}-{id(self)}"),
            (min(chunk, n - k),) + a.shape[1:], a.dtype)
            for k in range(0, n, chunk)]
        return da.concatenate(parts)

    def field(self, u, v, t, y, x, chunk=1):
        return gk.Field(self.dask_array("u", u, chunk),
                        self.dask_array("v", v, chunk), times=t,
                        coords=(y, x))

    def watch_calls(self, monkeypatch):
        """Counts the engine calls in hand: a read the calling thread makes
        inside one is a read ahead."""
        real = _calls.cancellable_call

        def watched(*arguments, **keywords):
            self.in_call += 1
            try:
                return real(*arguments, **keywords)
            finally:
                self.in_call -= 1
        monkeypatch.setattr(_calls, "cancellable_call", watched)


def held_snapshots(monkeypatch):
    """The most snapshots of one component held at once, as the reads go."""
    most = [0]
    real = _streaming.Series._read

    def counted(self, piece):
        real(self, piece)
        most[0] = max([most[0]] + [len(s) for s in self.loaded])
    monkeypatch.setattr(_streaming.Series, "_read", counted)
    return most


def gyre(n_times=41, t_end=20.0):
    return double_gyre(n_times=n_times, t_end=t_end, dtype=np.float32)


# (window, chunk, t0, t1, workers): windows from the least to the default,
# one snapshot or three per dask chunk, forward and backward.
STREAMS = [
    (2, 1, 0.0, 20.0, 1),
    (3, 1, 20.0, 0.0, 3),
    (5, 3, 0.0, 20.0, 3),
    (4, 3, 19.3, 0.6, 1),
    (None, 1, 0.0, 20.0, -1),
    (None, 3, 20.0, 0.0, 1),
]


@pytest.mark.parametrize("window,chunk,t0,t1,workers", STREAMS)
def test_each_snapshot_is_read_once_the_next_window_while_the_engine_runs(
        monkeypatch, window, chunk, t0, t1, workers):
    u, v, t, y, x = gyre()
    seeds = gyre_seeds(200)
    plain = gk.Field(u, v, times=t, coords=(y, x))
    want = gk.advect(plain, seeds, t0, t1, dt=0.05)
    series = LoggedSeries()
    series.watch_calls(monkeypatch)
    most = held_snapshots(monkeypatch)
    got = gk.advect(series.field(u, v, t, y, x, chunk), seeds, t0, t1,
                    dt=0.05, window=window, workers=workers)
    assert same_advection(got, want)
    # Every chunk the run needs (t0, t1 within snapshots 1..39 when not at
    # the ends) read once per component.
    lo, hi = _streaming.needed_snapshots(t, np.array([t0]), t1)
    chunks = list(range((lo // chunk) * chunk, hi, chunk))
    for name in ("u", "v"):
        firsts = [k for c, k, _ in series.log if c == name]
        assert sorted(firsts) == chunks, name
    # Only the first window's chunks (the two snapshots it starts with)
    # were read before an engine call was in hand.
    before = {k for _, k, ahead in series.log if not ahead}
    assert len(before) <= 2
    # At most the window and the next one, and a chunk's worth more.
    size = window or _streaming.default_window(plain)
    assert most[0] <= 2 * size - 1 + chunk - 1


def test_pathlines_flow_maps_and_xarray_stream_to_the_same_bits():
    xr = pytest.importorskip("xarray")
    u, v, t, y, x = gyre()
    plain = gk.Field(u, v, times=t, coords=(y, x))
    seeds = gyre_seeds(50)
    want = gk.pathlines(plain, seeds, 2.0, 17.0, method="rk45", rtol=1e-8)
    ds = xr.Dataset({"u": (("lon", "time", "lat"), u.transpose(2, 0, 1)),
                     "v": (("time", "lat", "lon"), v)},
                    coords={"time": t, "lat": y, "lon": x}).chunk({"time": 2})
    lazy = gk.Field.from_xarray(ds)
    for window in (2, 6, None):
        assert same_lines(gk.pathlines(lazy, seeds, 2.0, 17.0,
                                       method="rk45", rtol=1e-8,
                                       window=window, workers=2), want)
    grid = (np.linspace(0.1, 0.9, 9), np.linspace(0.1, 1.9, 17))
    flow = gk.flow_map(plain, 1.0, T=15.0, grid=grid, dt=0.1)
    streamed = gk.flow_map(lazy, 1.0, T=15.0, grid=grid, dt=0.1, workers=3)
    assert np.array_equal(flow.positions.view(np.uint64),
                          streamed.positions.view(np.uint64))
    assert np.array_equal(flow.reasons, streamed.reasons)


def threads_now():
    """The threads running, but for those of dask's pool (which stays and
    grows as computations need)."""
    return {t for t in threading.enumerate()
            if not t.name.startswith("ThreadPoolExecutor")}


def warm_dask():
    # dask's own thread pool, started by the first computation, stays.
    da.zeros(4, chunks=2).sum().compute()


@pytest.mark.parametrize("function", ["advect", "pathlines"])
@pytest.mark.parametrize("failing", [("u", 0), ("v", 9)],
                         ids=["first window", "a window read ahead"])
def test_a_failing_read_raises_its_own_error_in_the_caller(monkeypatch,
                                                           function,
                                                           failing):
    u, v, t, y, x = gyre()
    series = LoggedSeries(fail={failing})
    series.watch_calls(monkeypatch)
    field = series.field(u, v, t, y, x)
    seeds = gyre_seeds(30)
    kept = seeds.copy()
    warm_dask()
    before = threads_now()
    with pytest.raises(OSError, match=f"^{failing[0]}: snapshot "
                                      f"{failing[1]} is unreadable$"):
        getattr(gk, function)(field, seeds, 0.0, 20.0, dt=0.05, window=4,
                              workers=2)
    assert threads_now() == before
    assert np.array_equal(seeds, kept)
    # Snapshot 0 fails in the first window's read, before any call;
    # snapshot 9 ahead, while the engine ran on the window before, raised
    # once the next window needed it.
    assert series.failed == [failing + (failing[1] > 0,)]


def test_a_failed_read_ahead_that_no_window_needs_is_never_seen(monkeypatch):
    # u = 5 on x in [0, 10]: every particle leaves the grid before t = 2,
    # while the window that holds snapshots 1 to 3 is in hand and the one
    # after (3 to 7) is read ahead and fails at snapshot 5.
    t = np.arange(21.0)
    u = np.full((21, 6, 11), 5.0, dtype=np.float32)
    v = np.zeros_like(u)
    y, x = np.arange(6.0), np.arange(11.0)
    seeds = np.column_stack([np.linspace(1, 4, 9), np.full(9, 2.5)])
    want = gk.advect(gk.Field(u, v, times=t, coords=(y, x)), seeds, 0.0,
                     20.0, dt=0.1)
    assert set(want.reasons) == {"left_domain"} and want.times.max() < 2
    series = LoggedSeries(fail={("u", 5)})
    series.watch_calls(monkeypatch)
    got = gk.advect(series.field(u, v, t, y, x), seeds, 0.0, 20.0, dt=0.1,
                    window=5)
    assert same_advection(got, want)
    assert series.failed == [("u", 5, True)]


def test_memory_short_for_a_read_ahead_is_read_again_when_needed(
        monkeypatch):
    u, v, t, y, x = gyre()
    seeds = gyre_seeds(30)
    want = gk.advect(gk.Field(u, v, times=t, coords=(y, x)), seeds, 0.0,
                     20.0, dt=0.05)
    series = LoggedSeries(fail={("v", 9)}, error=MemoryError, times=1)
    series.watch_calls(monkeypatch)
    got = gk.advect(series.field(u, v, t, y, x), seeds, 0.0, 20.0, dt=0.05,
                    window=4)
    assert same_advection(got, want)
    assert series.failed == [("v", 9, True)]
    # Read again once the window that needed it came, outside any call.
    assert ("v", 9, False) in series.log


def test_progress_counts_every_step_of_a_streamed_run(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the plain line
    u, v, t, y, x = gyre()
    field = LoggedSeries().field(u, v, t, y, x)
    gk.advect(field, gyre_seeds(10), 0.0, 20.0, dt=0.5, window=3,
              progress=True)
    err = capsys.readouterr().err
    assert err.endswith(f"advect: 100% 400/400 steps "
                        f"{err.split()[-2]} s\n")


INTERRUPTED_CHILD = """
import os, signal, sys, threading
import numpy as np
import dask, dask.array as da
import gridkernels as gk

# A rotation no particle leaves, traced with a tiny step: far longer than
# any test waits. SIGINT comes from the read of snapshot {snapshot}: with
# 2, while the window after the first is read ahead and the engine runs;
# with 0, while the first window is read and no engine call is in hand.
n = 400
y = x = np.linspace(-2.0, 2.0, 9)
yy, xx = np.meshgrid(y, x, indexing="ij")
def read(a, k):
    if k == {snapshot}:
        os.kill(os.getpid(), signal.SIGINT)
    return np.broadcast_to(a, (1,) + a.shape).copy()
def series(name, a):
    return da.concatenate([da.from_delayed(
        dask.delayed(read)(a, k, dask_key_name=f"{name}-{k}"),
        (1,) + a.shape, np.float64) for k in range(n)])
field = gk.Field(series("u", -yy), series("v", xx),
                 times=np.arange(n) * 1e3, coords=(y, x))
seeds = np.random.default_rng(0).uniform(-1, 1, (64, 2))
kept = seeds.copy()
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    gk.{function}(field, seeds, 0.0, (n - 1) * 1e3, dt=1e-4, window=8,
                  workers=2)
    print("RETURNED")
except KeyboardInterrupt:
    left = [t.name for t in threading.enumerate()
            if t.name.startswith("gridkernels")]
    print("INTERRUPTED", (seeds == kept).all(), len(left))
"""


@pytest.mark.parametrize("snapshot", [0, 2], ids=["first window",
                                               "read ahead"])
@pytest.mark.parametrize("function", ["advect", "pathlines"])
def test_ctrl_c_stops_a_streamed_run_leaving_no_thread(function, snapshot):
    from test_safety import child_environment
    source = INTERRUPTED_CHILD.replace("{function}", function).replace(
        "{snapshot}", str(snapshot))
    done = subprocess.run([sys.executable, "-c", source],
                          capture_output=True, text=True, timeout=120,
                          env=child_environment())
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["INTERRUPTED", "True", "0"], done.stdout


def test_the_default_window_follows_the_grid_and_the_memory(monkeypatch):
    u = da.zeros((1000, 256, 512), dtype=np.float32, chunks=(1, -1, -1))
    field = gk.Field(u, u, times=np.arange(1000.0))
    per_snapshot = 2 * 4 * 256 * 512  # 1 MiB
    assert _streaming.snapshot_bytes(field) == per_snapshot
    for available, want in ((None, _streaming.WINDOW_BYTES // per_snapshot),
                            (64 << 30, _streaming.WINDOW_BYTES //
                             per_snapshot),
                            (80 << 20, 10), (8 << 20, 2), (0, 2)):
        monkeypatch.setattr(_streaming, "available_memory",
                            lambda: available)
        assert _streaming.default_window(field) == want, available
    small = gk.Field(u[:7], u[:7], times=np.arange(7.0))
    monkeypatch.setattr(_streaming, "available_memory", lambda: 64 << 30)
    assert _streaming.default_window(small) == 7  # the whole series
    monkeypatch.undo()
    memory = _streaming.available_memory()
    assert memory is None or memory > 0

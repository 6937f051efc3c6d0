"""gk.advect and gk.pathlines: bad input refused naming the argument with
nothing written, advect equal to the pathlines' last points bit for bit,
the same bits for every window, thread count and way of handing the series
over (numpy, dask, xarray with dimensions in any order), the stop reasons,
and the accuracy of the integrators on fields they reproduce."""

import numpy as np
import pytest

import gridkernels as gk
from helpers import bits

# --- fields -------------------------------------------------------------------


def double_gyre(nx=41, ny=21, n_times=21, t_end=10.0, dtype=np.float64):
    """The unsteady double gyre (A = 0.1, eps = 0.25, omega = 2 pi / 10)
    on [0, 2] x [0, 1], sampled at the nodes every t_end / (n_times - 1):
    u, v shaped (time, y, x), the times, and the axes."""
    t = np.linspace(0.0, t_end, n_times)
    y = np.linspace(0.0, 1.0, ny)
    x = np.linspace(0.0, 2.0, nx)
    tt, yy, xx = np.meshgrid(t, y, x, indexing="ij")
    a, eps, omega = 0.1, 0.25, 2 * np.pi / 10
    s = eps * np.sin(omega * tt)
    f = s * xx**2 + (1 - 2 * s) * xx
    dfdx = 2 * s * xx + (1 - 2 * s)
    u = -np.pi * a * np.sin(np.pi * f) * np.cos(np.pi * yy)
    v = np.pi * a * np.cos(np.pi * f) * np.sin(np.pi * yy) * dfdx
    return u.astype(dtype), v.astype(dtype), t, y, x


def gyre_field(**kwargs):
    u, v, t, y, x = double_gyre(**kwargs)
    return gk.Field(u, v, times=t, spacing=(y[1] - y[0], x[1] - x[0]))


def cell_gyre():
    """The double gyre at t = 0 as a CellField (fitted to its nodes), in
    index space: 21 x 41 nodes."""
    u, v, _, _, _ = double_gyre(n_times=2)
    return gk.cell_field_from_nodes(u[0] * 20, v[0] * 20)


def cell_seeds(n=24, seed=4):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(1, 19, n), rng.uniform(1, 39, n)])


def gyre_seeds(n=24, seed=1):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(0.05, 0.95, n),
                            rng.uniform(0.05, 1.95, n)])


def abc_field(n=12):
    """A steady ABC flow on [0, 2 pi]^3, float32 storage, uneven z."""
    z = np.sort(np.concatenate(([0.0, 2 * np.pi], np.random.default_rng(3)
                                .uniform(0, 2 * np.pi, n - 2))))
    y = x = np.linspace(0.0, 2 * np.pi, n)
    zz, yy, xx = np.meshgrid(z, y, x, indexing="ij")
    a, b, c = np.sqrt(3), np.sqrt(2), 1.0
    u = a * np.sin(zz) + c * np.cos(yy)
    v = b * np.sin(xx) + a * np.cos(zz)
    w = c * np.sin(yy) + b * np.cos(xx)
    return gk.Field(*(q.astype(np.float32) for q in (u, v, w)),
                    coords=(z, y, x))


def abc_seeds(n=16, seed=2):
    return np.random.default_rng(seed).uniform(0.5, 5.5, (n, 3))


# --- bad input --------------------------------------------------------------------

def valid_arguments():
    return dict(field=gyre_field(n_times=6, t_end=5.0), points=gyre_seeds(4),
                t0=0.0, t1=2.0, method="rk4", dt=0.1)


def with_rk45(a):
    a.update(method="rk45", dt=None)
    return a


# (id, change of the valid arguments, exception, message)
ERROR_CASES = [
    ("field a string", lambda a: a.update(field="gyre"),
     TypeError, "field: expected a gk.Field or a gk.CellField, got str"),
    ("field a CellField without a cell", lambda a: a.update(
        field=gk.CellField(*[np.zeros((0, 2))] * 8, n_rows=1, n_cols=3),
        t0=0.0), ValueError,
     "field: a CellField of 1 x 3 nodes has no cell to advect through"),
    ("points of 3-D positions for a CellField", lambda a: a.update(
        field=cell_gyre(), points=np.zeros((4, 3))), ValueError,
     r"points: expected an \(n, 2\) array of y, x positions"),
    ("points of 3-D positions in 2-D",
     lambda a: a.update(points=np.zeros((4, 3))), ValueError,
     r"points: expected an \(n, 2\) array of y, x positions for a 2-D "
     r"field, got shape \(4, 3\)"),
    ("points flat", lambda a: a.update(points=np.zeros(2)), ValueError,
     r"points: expected an \(n, 2\) array"),
    ("points strings", lambda a: a.update(points=np.array([["a", "b"]])),
     TypeError, "points: expected real numbers"),
    ("points an object", lambda a: a.update(points=object()), TypeError,
     "points: expected a numpy array, a sequence or a number"),
    ("t0 before the series", lambda a: a.update(t0=-1.0), ValueError,
     r"t0: -1.0 is not a finite time within the field's times, 0.0 to 5.0"),
    ("t0 NaN", lambda a: a.update(t0=np.nan), ValueError,
     "t0: nan is not a finite time"),
    ("t0 one entry after the series",
     lambda a: a.update(t0=np.array([0.0, 1.0, 6.0, 2.0])), ValueError,
     r"t0: 6.0 \(entry 2\) is not a finite time"),
    ("t0 of the wrong length", lambda a: a.update(t0=np.zeros(3)),
     ValueError, "t0: expected one time or 4, one per point"),
    ("t0 a string", lambda a: a.update(t0="0"), TypeError,
     "t0: expected a real number"),
    ("t1 infinite", lambda a: a.update(t1=np.inf), ValueError,
     "t1: expected a finite time"),
    ("t1 a bool", lambda a: a.update(t1=True), TypeError,
     "t1: expected a real number, got the bool"),
    ("method unknown", lambda a: a.update(method="rk5"), ValueError,
     "method: expected one of 'euler', 'rk4', 'heun', 'rk45', got 'rk5'"),
    ("method upper case", lambda a: a.update(method="RK4"), ValueError,
     "method: expected one of"),
    ("dt missing for rk4", lambda a: a.update(dt=None), ValueError,
     "dt: method 'rk4' steps at a fixed dt; give one"),
    ("dt negative", lambda a: a.update(dt=-0.1), ValueError,
     r"dt: expected a finite number above 0, got -0.1 \(steps stay "
     r"positive: a backward run is t1 < t0\)"),
    ("dt an instant", lambda a: a.update(dt=np.datetime64("2020-01-01")),
     TypeError, "dt: expected a duration"),
    ("dt_max a duration in months",
     lambda a: with_rk45(a).update(dt_max=np.timedelta64(1, "M")),
     ValueError, "dt_max: a duration in months, which have no fixed length"),
    ("t0 a duration", lambda a: a.update(t0=np.timedelta64(0, "s")),
     TypeError, "t0: expected a time"),
    ("t1 a duration", lambda a: a.update(t1=np.timedelta64(2, "s")),
     TypeError, "t1: expected a time"),
    ("max_steps a duration",
     lambda a: a.update(max_steps=np.timedelta64(5, "s")), TypeError,
     "max_steps: expected an integer, got numpy.timedelta64"),
    ("rtol a duration",
     lambda a: with_rk45(a).update(rtol=np.timedelta64(1, "s")), TypeError,
     "rtol: expected a real number, got numpy.timedelta64"),
    ("dt zero", lambda a: a.update(dt=0), ValueError,
     "dt: expected a finite number above 0"),
    ("dt NaN", lambda a: a.update(dt=np.nan), ValueError,
     "dt: expected a finite number above 0"),
    ("rtol negative", lambda a: with_rk45(a).update(rtol=-1e-6),
     ValueError, "rtol: expected a finite number of at least 0"),
    ("rtol and atol zero", lambda a: with_rk45(a).update(rtol=0, atol=0),
     ValueError, "rtol, atol: at least one must be above 0"),
    ("atol zero for heun", lambda a: a.update(method="heun", atol=0),
     ValueError, "atol: method 'heun' steps under"),
    ("dt_min for rk4", lambda a: a.update(dt_min=1e-3), ValueError,
     "dt_min: method 'rk4' steps at a fixed dt"),
    ("dt_max for euler", lambda a: a.update(method="euler", dt_max=1.0),
     ValueError, "dt_max: method 'euler' steps at a fixed dt"),
    ("dt_min above dt_max",
     lambda a: with_rk45(a).update(dt_min=0.5, dt_max=0.1), ValueError,
     "dt_min, dt_max: dt_min 0.5 is above dt_max 0.1"),
    ("dt above dt_max", lambda a: with_rk45(a).update(dt=0.5, dt_max=0.1),
     ValueError, "dt: 0.5 is above dt_max 0.1"),
    ("dt below dt_min", lambda a: with_rk45(a).update(dt=0.01, dt_min=0.1),
     ValueError, "dt: 0.01 is below dt_min 0.1"),
    ("max_steps 0", lambda a: a.update(max_steps=0), ValueError,
     "max_steps: expected an integer from 1"),
    ("max_steps a float", lambda a: a.update(max_steps=10.0), TypeError,
     "max_steps: expected an integer"),
    ("workers 0", lambda a: a.update(workers=0), ValueError,
     r"workers: expected -1 \(one thread per core\)"),
    ("progress 1", lambda a: a.update(progress=1), TypeError,
     "progress: expected True or False"),
    ("window 1", lambda a: a.update(window=1), ValueError,
     "window: expected an integer from 2"),
]


@pytest.mark.parametrize("function", ["advect", "pathlines"])
@pytest.mark.parametrize("change,exception,message",
                         [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_bad_input_is_refused_naming_the_argument_with_nothing_written(
        function, change, exception, message):
    a = valid_arguments()
    change(a)
    arrays = {k: v for k, v in a.items() if isinstance(v, np.ndarray)}
    before = {k: v.copy() for k, v in arrays.items()}
    with pytest.raises(exception, match=message):
        getattr(gk, function)(**a)
    for k, v in arrays.items():
        assert v.tobytes() == before[k].tobytes(), f"{k} was written"


def test_durations_and_0d_dataarrays_are_taken_as_seconds():
    field, seeds = gyre_field(n_times=6, t_end=5.0), gyre_seeds(4)
    want = gk.advect(field, seeds, 0.0, 2.0, dt=0.1)
    for dt in (np.timedelta64(100, "ms"), np.array(np.timedelta64(100, "ms"))):
        got = gk.advect(field, seeds, 0.0, 2.0, dt=dt)
        assert bits(got.positions).tolist() == bits(want.positions).tolist()
    adaptive = dict(method="rk45", dt=0.05, dt_min=1e-3, dt_max=0.5)
    rk45 = gk.advect(field, seeds, 0.0, 2.0, **adaptive)
    in_seconds = gk.advect(field, seeds, 0.0, 2.0, method="rk45",
                           dt=np.timedelta64(50, "ms"),
                           dt_min=np.timedelta64(1, "ms"),
                           dt_max=np.timedelta64(500, "ms"))
    assert bits(in_seconds.positions).tolist() == bits(rk45.positions).tolist()
    xr = pytest.importorskip("xarray")
    times = xr.DataArray(field.times, dims="time")
    got = gk.advect(field, seeds, times[0], times[2], dt=0.1)
    assert bits(got.positions).tolist() == bits(
        gk.advect(field, seeds, 0.0, field.times[2], dt=0.1).positions).tolist()


def test_spans_past_the_largest_double_choose_a_finite_default_dt():
    # |t1 - t0| overflows; a hundredth of it does not. max_steps bounds
    # the work, and no overflow is raised while counting it.
    field = gk.Field(np.full((4, 5), 0.0), np.full((4, 5), 0.0))
    for method in ("heun", "rk45"):
        end = gk.advect(field, [[1.0, 1.0]], -1e308, 1e308, method=method,
                        max_steps=3, progress=True)
        assert end.reasons.tolist() == ["max_steps"], method


def test_the_methods_are_the_librarys_each_taken_by_its_name():
    # The package reads its methods from the library
    # (ft_advect_method_info): names, codes and step controls as the
    # header lists them; each runs to t1 under its defaults (dt given to
    # the fixed-step ones only).
    from gridkernels import _advect_args, _capi
    table = _advect_args.methods()
    assert {n: (m.code, m.control, m.adaptive) for n, m in table.items()} == {
        "euler": (_capi.FT_EULER, _capi.FT_STEP_FIXED, False),
        "rk4": (_capi.FT_RK4, _capi.FT_STEP_FIXED, False),
        "heun": (_capi.FT_HEUN, _capi.FT_STEP_HEUN, True),
        "rk45": (_capi.FT_RK45, _capi.FT_STEP_ERROR_NORM, True)}
    field = gk.Field(np.ones((4, 5)), np.zeros((4, 5)))
    for name, method in table.items():
        dt = None if method.adaptive else 0.25
        end = gk.advect(field, [[1.0, 1.0]], 0.0, 1.0, method=name, dt=dt)
        assert end.reasons.tolist() == ["reached_t1"], name
        assert end.positions[0, 0] == 1.0, name


def test_heun_by_default_steps_like_the_other_methods():
    # The double gyre of docs/fields.md, over 15 time units: heun's
    # default tolerance keeps it to a few thousand steps per particle
    # (1e-9 took tens of millions), and near rk4's answer.
    t = np.linspace(0.0, 20.0, 201)
    y, x = np.linspace(0.0, 1.0, 101), np.linspace(0.0, 2.0, 201)
    T_, Y, X = np.meshgrid(t, y, x, indexing="ij", sparse=True)
    s = 0.25 * np.sin(2 * np.pi / 10 * T_)
    f = s * X**2 + (1 - 2 * s) * X
    u = -np.pi * 0.1 * np.sin(np.pi * f) * np.cos(np.pi * Y)
    v = np.pi * 0.1 * np.cos(np.pi * f) * np.sin(np.pi * Y) * (
        2 * s * X + 1 - 2 * s)
    field = gk.Field(u, v, times=t, spacing=(0.01, 0.01))
    seeds = np.array([[0.5, 0.3], [0.2, 1.5], [0.9, 1.0]])
    heun = gk.pathlines(field, seeds, 0.0, 15.0, method="heun",
                        max_steps=100_000)
    assert heun.reasons.tolist() == ["reached_t1"] * 3
    assert int(heun.steps.max()) < 20_000
    rk4 = gk.advect(field, seeds, 0.0, 15.0, dt=0.01)
    ends = heun.points[heun.offsets[1:] - 1]
    assert np.abs(ends - rk4.positions).max() < 1e-3


def test_a_copy_of_the_points_that_cannot_be_had_is_a_memory_error():
    points = np.broadcast_to(np.zeros(2), (2**42, 2))
    with pytest.raises(MemoryError, match="points: no memory"):
        gk.advect(gyre_field(n_times=3), points, 0.0, 1.0, dt=0.1)


# --- exact results ----------------------------------------------------------------

def same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.shape == b.shape and bits(a).tolist() == bits(b).tolist()


def same_advection(p, q):
    """Two Advected results hold the same bits."""
    return (same_bits(p.positions, q.positions)
            and same_bits(p.times, q.times)
            and p.reasons.tolist() == q.reasons.tolist())


def same_lines(p, q):
    return (same_bits(p.points, q.points) and same_bits(p.times, q.times)
            and p.offsets.tolist() == q.offsets.tolist()
            and p.codes.tolist() == q.codes.tolist())


# (id, field, seeds, t0, t1, keyword arguments)
RUNS = [
    ("gyre rk4 forward", gyre_field, gyre_seeds, 0.0, 10.0,
     dict(method="rk4", dt=0.07)),
    ("gyre rk4 backward", gyre_field, gyre_seeds, 9.5, 0.3,
     dict(method="rk4", dt=0.07)),
    ("gyre euler beyond the series", gyre_field, gyre_seeds, 2.0, 14.0,
     dict(method="euler", dt=0.05)),
    ("gyre heun", gyre_field, gyre_seeds, 0.0, 8.0,
     dict(method="heun", dt=0.2, atol=1e-4)),
    ("gyre rk45 from many start times", gyre_field, gyre_seeds,
     np.linspace(0.0, 10.0, 24), 5.0,
     dict(method="rk45", rtol=1e-7, atol=1e-9, dt_max=0.5)),
    ("gyre rk45 max_steps", gyre_field, gyre_seeds, 0.0, 10.0,
     dict(method="rk45", max_steps=7)),
    ("abc rk4", abc_field, abc_seeds, 0.0, 3.0, dict(method="rk4", dt=0.02)),
    ("abc rk45 backward", abc_field, abc_seeds, 1.0, -2.0,
     dict(method="rk45", rtol=1e-6)),
    ("cells euler", cell_gyre, cell_seeds, 0.0, 25.0,
     dict(method="euler", dt=0.125)),
    ("cells rk4 backward", cell_gyre, cell_seeds, 3.0, -30.0,
     dict(method="rk4", dt=0.1)),
    ("cells heun", cell_gyre, cell_seeds, 0.0, 20.0,
     dict(method="heun", dt=0.5, atol=1e-4)),
    ("cells rk45", cell_gyre, cell_seeds, 0.0, 40.0,
     dict(method="rk45", rtol=1e-7, max_steps=500)),
]
RUN_IDS = [r[0] for r in RUNS]


@pytest.fixture(scope="module", params=RUNS, ids=RUN_IDS)
def run(request):
    _, field, seeds, t0, t1, kw = request.param
    return field(), seeds(), t0, t1, kw


def test_advect_ends_where_the_pathlines_end_bit_for_bit(run):
    field, seeds, t0, t1, kw = run
    a = gk.advect(field, seeds, t0, t1, **kw)
    lines = gk.pathlines(field, seeds, t0, t1, **kw)
    assert len(lines) == len(seeds)
    assert lines.reasons.tolist() == a.reasons.tolist()
    moved = lines.lengths > 0
    last = lines.offsets[1:][moved] - 1
    assert same_bits(lines.points[last], a.positions[moved])
    assert same_bits(lines.times[last], a.times[moved])
    # Every line starts at its seed and time; a line is empty only for a
    # seed that started outside.
    first = lines.offsets[:-1][moved]
    assert same_bits(lines.points[first], seeds[moved])
    assert set(a.reasons[~moved]) <= {"outside"}


def test_every_window_size_and_thread_count_gives_the_same_bits(run):
    field, seeds, t0, t1, kw = run
    whole = gk.pathlines(field, seeds, t0, t1, **kw)
    end = gk.advect(field, seeds, t0, t1, **kw)
    steady = isinstance(field, gk.CellField) or field.steady
    windows = [None] if steady else [2, 3, 7]
    for window in windows:
        for workers in (1, 3, 8):
            assert same_lines(gk.pathlines(field, seeds, t0, t1, **kw,
                                           window=window, workers=workers),
                              whole), (window, workers)
            assert same_advection(gk.advect(field, seeds, t0, t1, **kw,
                                            window=window, workers=workers),
                                  end), (window, workers)


def test_points_in_any_layout_or_dtype_give_the_same_bits():
    field, seeds = abc_field(), abc_seeds()
    want = gk.advect(field, seeds, 0.0, 1.0, dt=0.05)
    for points in (np.asfortranarray(seeds), seeds[::-1][::-1],
                   seeds.tolist(), np.repeat(seeds, 2, axis=0)[::2]):
        assert same_advection(gk.advect(field, points, 0.0, 1.0, dt=0.05),
                              want)
    ints = np.array([[1, 2, 3], [3, 2, 1]])
    assert same_advection(gk.advect(field, ints, 0.0, 1.0, dt=0.05),
                          gk.advect(field, ints.astype(float), 0.0, 1.0,
                                    dt=0.05))


def test_a_tiny_trajectory_buffer_gives_the_same_lines(monkeypatch):
    from gridkernels import trajectories
    field, seeds = gyre_field(), gyre_seeds()
    whole = gk.pathlines(field, seeds, 0.0, 10.0, dt=0.1, window=4)
    monkeypatch.setattr(trajectories, "POINT_BUFFER", 1)
    monkeypatch.setattr(trajectories, "MIN_CAPACITY", 3)
    assert same_lines(gk.pathlines(field, seeds, 0.0, 10.0, dt=0.1,
                                   window=4), whole)


da = pytest.importorskip("dask.array")
xr = pytest.importorskip("xarray")


def test_a_lazy_xarray_series_streams_to_the_bits_of_the_numpy_one():
    u, v, t, y, x = double_gyre(dtype=np.float32)
    seeds = gyre_seeds()
    stamps = np.datetime64("2000-01-01T00:00") + \
        (t * 1e9).astype("timedelta64[ns]")
    # Dimensions in another order in each variable, time as datetime64,
    # loaded lazily one snapshot per chunk.
    ds = xr.Dataset({"u": (("lon", "time", "lat"), u.transpose(2, 0, 1)),
                     "v": (("lat", "lon", "time"), v.transpose(1, 2, 0))},
                    coords={"time": stamps, "lat": y, "lon": x}
                    ).chunk({"time": 1})
    lazy = gk.Field.from_xarray(ds)
    plain = gk.Field(u, v, times=stamps, coords=(y, x))
    assert not lazy.in_memory() and plain.in_memory()
    start = stamps[0] + np.timedelta64(500, "ms")
    end = plain.times[0] + 9.5
    want = gk.advect(plain, seeds, start, end, method="rk45", rtol=1e-8)
    want_lines = gk.pathlines(plain, seeds, end, start, dt=0.05)
    for window in (None, 2, 5):
        assert same_advection(gk.advect(lazy, seeds, start, end,
                                        method="rk45", rtol=1e-8,
                                        window=window), want), window
        assert same_lines(gk.pathlines(lazy, seeds, end, start, dt=0.05,
                                       window=window), want_lines), window
    # Dask arrays handed to the constructor stream the same way.
    dask_field = gk.Field(da.from_array(u, chunks=(2, -1, -1)),
                          da.from_array(v, chunks=(3, -1, -1)),
                          times=stamps, coords=(y, x))
    assert same_advection(gk.advect(dask_field, seeds, start, end,
                                    method="rk45", rtol=1e-8, window=3),
                          want)


def test_a_netcdf_file_opened_lazily_streams_to_the_same_bits(tmp_path):
    # xarray's lazy backend arrays without dask: each window is read from
    # the file when it is needed.
    pytest.importorskip("scipy")
    u, v, t, y, x = double_gyre()
    ds = xr.Dataset({"u": (("lat", "time", "lon"), u.transpose(1, 0, 2)),
                     "v": (("time", "lon", "lat"), v.transpose(0, 2, 1))},
                    coords={"time": t, "lat": y, "lon": x})
    path = tmp_path / "gyre.nc"
    ds.to_netcdf(path, engine="scipy")
    seeds = gyre_seeds()
    want = gk.advect(gk.Field(u, v, times=t, coords=(y, x)), seeds, 0.0,
                     10.0, dt=0.05)
    with xr.open_dataset(path, engine="scipy", cache=False) as lazy:
        field = gk.Field.from_xarray(lazy)
        for window in (2, 6):
            assert same_advection(gk.advect(field, seeds, 0.0, 10.0,
                                            dt=0.05, window=window), want)


# --- stop reasons and accuracy ----------------------------------------------------

def uniform_series(u_value=1.0, n=11, times=(0.0, 1.0, 2.0)):
    """u = u_value everywhere on [0, 10]^2, a series of len(times)."""
    shape = (len(times), n, n)
    return gk.Field(np.full(shape, u_value), np.zeros(shape),
                    times=np.array(times))


def transcribed_cell_steps(field, method, y, x, hs, steps):
    """The steps of a cell field written out with Python floats (doubles,
    each operation rounded on its own): the cell of a coordinate, its
    fractions, the cell field's formula, Euler or RK4."""
    u0, v0, ux, vx, uy, vy, uxy, vxy = (p.ravel() for p in field.planes())

    def cell(t, n):
        i = min(int(np.floor(t)), n - 2)
        return i, t - i

    def f(py, px):
        i, fy = cell(py, field.n_rows)
        j, fx = cell(px, field.n_cols)
        k = i * (field.n_cols - 1) + j
        p = fy * fx
        return (((vx[k] * fx + v0[k]) + vy[k] * fy) + vxy[k] * p,
                ((ux[k] * fx + u0[k]) + uy[k] * fy) + uxy[k] * p)

    for _ in range(steps):
        v1, u1 = f(y, x)
        if method == "euler":
            y, x = y + v1 * hs, x + u1 * hs
            continue
        half = hs * 0.5
        v2, u2 = f(y + v1 * half, x + u1 * half)
        v3, u3 = f(y + v2 * half, x + u2 * half)
        v4, u4 = f(y + v3 * hs, x + u3 * hs)
        y = y + (((v1 + (v2 + v2)) + (v3 + v3)) + v4) * (hs / 6)
        x = x + (((u1 + (u2 + u2)) + (u3 + u3)) + u4) * (hs / 6)
    return y, x


@pytest.mark.parametrize("method,t1", [("euler", 1.5), ("euler", -1.5),
                                       ("rk4", 1.5), ("rk4", -1.5)])
def test_a_cell_field_steps_by_its_own_formula_to_the_bit(method, t1):
    """advect on a CellField is the documented cell-field arithmetic:
    the transcription's points, every one of its lines' points, and for
    euler the in-place explicit_euler's after as many iterations."""
    field, seeds, dt, steps = cell_gyre(), cell_seeds(), 0.25, 6
    hs = dt if t1 > 0 else -dt
    a = gk.advect(field, seeds, 0.0, t1, method=method, dt=dt)
    lines = gk.pathlines(field, seeds, 0.0, t1, method=method, dt=dt)
    assert (a.reasons == "reached_t1").all()
    for s, (y, x) in enumerate(seeds):
        line = lines[s]
        assert len(line) == steps + 1
        for m in range(steps + 1):
            want = transcribed_cell_steps(field, method, y, x, hs, m)
            assert same_bits(line[m], np.array(want)), (s, m)
        assert same_bits(a.positions[s], line[-1])
    if method == "euler":
        ys, xs = seeds[:, 0].copy(), seeds[:, 1].copy()
        gk.explicit_euler(field, ys, xs, dt, steps, backward=int(t1 < 0))
        assert same_bits(a.positions, np.column_stack([ys, xs]))


def test_a_cell_field_stops_at_its_grid_and_at_nan_coefficients():
    """The domain is the closed index-space grid; a particle that would
    leave it stops inside, one that reaches a NaN cell stops there, and a
    point outside is not moved."""
    u0, v0, ux, vx, uy, vy, uxy, vxy = (p.copy() for p in
                                        cell_gyre().planes())
    v0[:] = 0.5  # down the rows, at half a node per unit of time
    vx[:] = vy[:] = vxy[:] = 0.0
    u0[:] = ux[:] = uy[:] = uxy[:] = 0.0
    u0[5, 30] = np.nan
    field = gk.CellField(u0, v0, ux, vx, uy, vy, uxy, vxy)
    points = np.array([[2.0, 3.5], [3.0, 30.5], [20.0, 7.0], [20.5, 7.0],
                       [1.0, -0.25]])
    a = gk.advect(field, points, 0.0, 100.0, method="euler", dt=0.5)
    assert a.reasons.tolist() == ["left_domain", "nan_velocity",
                                  "left_domain", "outside", "outside"]
    assert 19.0 < a.positions[0, 0] <= 20.0 and a.positions[0, 1] == 3.5
    assert 5.0 <= a.positions[1, 0] < 6.0
    assert same_bits(a.positions[2:], points[2:])


def test_each_stop_reason_where_the_particle_stands():
    field = uniform_series()
    nan_u = np.full((3, 11, 11), 1.0)
    nan_u[:, :, 8:] = np.nan  # a land mask from x = 8 on
    land = gk.Field(nan_u, np.zeros((3, 11, 11)), times=np.arange(3.0))
    cases = [
        # (field, seed, t0, t1, keywords, reason, final position, time)
        (field, (5.0, 1.0), 0.0, 1.5, dict(dt=0.25), "reached_t1",
         (5.0, 2.5), 1.5),
        (field, (5.0, 1.0), 0.0, 5.0, dict(dt=0.25), "left_time_range",
         (5.0, 3.0), 2.0),
        (field, (5.0, 9.0), 0.0, 2.0, dict(dt=0.25), "left_domain",
         (5.0, 10.0), 1.0),
        # The fourth step lands on the snapshot at t = 1 and counts too.
        (field, (5.0, 1.0), 0.0, 2.0, dict(dt=0.25, max_steps=6),
         "max_steps", (5.0, 2.5), 1.5),
        (field, (5.0, 12.0), 0.0, 2.0, dict(dt=0.25), "outside",
         (5.0, 12.0), 0.0),
        (field, (np.nan, 1.0), 0.0, 2.0, dict(dt=0.25), "outside",
         (np.nan, 1.0), 0.0),
        # The cell from x = 7 to 8 has NaN corners: the step from 6.75
        # whose last stage is at 7 is not taken.
        (land, (5.0, 6.0), 0.0, 2.0, dict(dt=0.25), "nan_velocity",
         (5.0, 6.75), 0.75),
        (gyre_field(), (0.5, 0.6), 0.0, 5.0,
         dict(method="rk45", dt=0.1, dt_min=0.1, rtol=0.0, atol=1e-300),
         "step_too_small", (0.5, 0.6), 0.0),
    ]
    for f, seed, t0, t1, kw, reason, position, time in cases:
        got = gk.advect(f, [seed], t0, t1, **kw)
        assert got.reasons.tolist() == [reason], (seed, kw)
        assert np.array_equal(got.positions[0], position, equal_nan=True)
        assert got.times[0] == time


def test_rk4_is_exact_on_a_field_linear_in_time_and_rk45_near_it():
    # u = t everywhere: x(t) = x0 + (t^2 - t0^2) / 2, which RK4 (Simpson's
    # rule in time) and the linear interpolation in time reproduce.
    times = np.linspace(0.0, 4.0, 5)
    u = np.broadcast_to(times[:, None, None], (5, 6, 40)).copy()
    field = gk.Field(u, np.zeros_like(u), times=times)
    seeds = np.array([[2.0, 0.5], [3.0, 1.0]])
    got = gk.advect(field, seeds, 0.0, 4.0, dt=0.3)
    assert np.abs(got.positions[:, 1] - (seeds[:, 1] + 8.0)).max() < 1e-12
    got = gk.advect(field, seeds, 0.0, 4.0, method="rk45", rtol=1e-10)
    assert np.abs(got.positions[:, 1] - (seeds[:, 1] + 8.0)).max() < 1e-9


def test_a_rigid_rotation_keeps_the_radius():
    # u = -y, v = x on a coarse 3-D grid (w = 0): bilinear interpolation
    # reproduces it, so only the integrator errs.
    z = np.linspace(-1, 1, 3)
    y = x = np.linspace(-2.0, 2.0, 9)
    zz, yy, xx = np.meshgrid(z, y, x, indexing="ij")
    field = gk.Field(-yy, xx, np.zeros_like(xx), coords=(z, y, x))
    seeds = np.array([[0.0, 0.0, 1.0], [0.5, 1.0, 0.5], [-0.5, -1.2, 0.3]])
    r0 = np.hypot(seeds[:, 1], seeds[:, 2])
    for kw, tol in ((dict(method="rk4", dt=0.01), 1e-9),
                    (dict(method="rk45", rtol=1e-10, atol=1e-12), 1e-8)):
        got = gk.advect(field, seeds, 0.0, 2 * np.pi, **kw)
        assert got.reasons.tolist() == ["reached_t1"] * 3
        r = np.hypot(got.positions[:, 1], got.positions[:, 2])
        assert np.abs(r - r0).max() < tol, kw
        # One whole turn brings every particle back.
        assert np.abs(got.positions - seeds).max() < 100 * tol, kw


# --- Ctrl-C -------------------------------------------------------------------------

INTERRUPTED_CHILD = """
import os, signal
import numpy as np
import gridkernels as gk
from gridkernels._loader import library
from helpers import once_under_way

# A rigid rotation that no particle leaves, traced with a tiny step: 10**15
# steps, more than any test waits. SIGINT comes once the call has steps done.
y = x = np.linspace(-2.0, 2.0, 9)
yy, xx = np.meshgrid(y, x, indexing="ij")
series = np.stack([-yy, -yy]), np.stack([xx, xx])
field = gk.Field(*series, times=[0.0, 1e9], coords=(y, x))
seeds = np.random.default_rng(0).uniform(-1, 1, (64, 2))
kept = seeds.copy()
# KeyboardInterrupt even where SIGINT was ignored by the parent.
signal.signal(signal.SIGINT, signal.default_int_handler)
once_under_way(library("flowtrace"), "ft_advect", 0,
               lambda: os.kill(os.getpid(), signal.SIGINT))
try:
    gk.{function}(field, seeds, 0.0, 1e9, dt=1e-6, workers=2)
    print("RETURNED")
except KeyboardInterrupt:
    print("INTERRUPTED", (seeds == kept).all())
"""


def test_ctrl_c_stops_the_engine_at_once_and_writes_nothing():
    # pathlines runs its calls the same way (and would fill memory with
    # points over a long run).
    function = "advect"
    import subprocess
    import sys
    from test_safety import child_environment
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_CHILD.replace("{function}",
                                                         function)],
        capture_output=True, text=True, timeout=120,
        env=child_environment())
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["INTERRUPTED", "True"], done.stdout

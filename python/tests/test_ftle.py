"""gk.flow_map and gk.ftle: the exponent of linear flows (saddle, strain,
rotation) forward and backward, with and without delta; the gridded double
gyre against the FTLE of the analytic field; the same bits for every
thread count, a stack of t0, a lazily loaded series, Dask tiles on a
cluster of processes; xarray in and out; refused arguments."""

import numpy as np
import pytest

import gridkernels as gk
from helpers import bits


def same(a, b):
    """The same doubles, bit for bit (NaNs too)."""
    return np.array_equal(bits(a), bits(b))


def node_field(velocity, axes, **kwargs):
    """A steady Field of velocity(*node coordinates) -> components (u, v[,
    w]) at the nodes of the coordinate arrays axes ((z,) y, x)."""
    mesh = np.meshgrid(*axes, indexing="ij")
    comps = velocity(*mesh)
    return gk.Field(*comps, coords=tuple(axes), **kwargs)


def axis(lo, hi, n):
    return np.linspace(lo, hi, n)


# --- linear flows -----------------------------------------------------------------

LAM, A, B = 0.5, 0.4, -0.1


def saddle(y, x):
    return LAM * x, -LAM * y


def strain(z, y, x):
    return A * x, B * y, (-A - B) * z


def rotation(y, x):
    return -0.8 * y, 0.8 * x


LINEAR = [
    # name, velocity, field axes, seed grid, T, exponent
    ("saddle", saddle, [axis(-2, 2, 41)] * 2, [axis(-0.4, 0.4, 9)] * 2, 2.0,
     LAM),
    ("saddle backward", saddle, [axis(-2, 2, 41)] * 2,
     [axis(-0.4, 0.4, 9)] * 2, -2.0, LAM),
    ("strain", strain, [axis(-2, 2, 9)] * 3, [axis(-0.3, 0.3, 5)] * 3, 1.5,
     max(A, B, -A - B)),
    # Backward in time the rates change sign.
    ("strain backward", strain, [axis(-2, 2, 9)] * 3,
     [axis(-0.3, 0.3, 5)] * 3, -1.5, max(-A, -B, A + B)),
    ("rotation", rotation, [axis(-2, 2, 21)] * 2, [axis(-0.5, 0.5, 7)] * 2,
     3.0, 0.0),
]


@pytest.mark.parametrize("delta", [None, 1e-3])
@pytest.mark.parametrize("case", LINEAR, ids=[c[0] for c in LINEAR])
def test_linear_flows_give_their_exponent(case, delta):
    _, velocity, axes, grid, T, expected = case
    field = node_field(velocity, axes)
    sigma = gk.ftle(field, 0.0, T=T, grid=grid, delta=delta, dt=0.01)
    assert sigma.shape == tuple(g.size for g in grid)
    # RK4 reproduces a linear flow's exponential to ~1e-11; the stencil
    # differences lose a little more with delta.
    np.testing.assert_allclose(sigma, expected, rtol=0, atol=1e-7)


def test_seeds_whose_stencil_leaves_the_grid_get_nan():
    field = node_field(saddle, [axis(-2, 2, 41)] * 2)
    grid = [axis(-1, 1, 21), axis(-1.5, 1.5, 31)]
    sigma = gk.ftle(field, 0.0, T=2.0, grid=grid, dt=0.01)
    fm = gk.flow_map(field, 0.0, T=2.0, grid=grid, dt=0.01)
    x = grid[1]
    # x grows by e^(lam T): beyond 2 / e the particle leaves the grid.
    left = np.abs(x) * np.exp(LAM * 2.0) > 2.0
    assert (fm.reasons[:, left] == "left_domain").all()
    assert (fm.reasons[:, ~left] == "reached_t1").all()
    reach = np.convolve(left, [1, 1, 1], mode="same") > 0  # the neighbours
    assert np.isnan(sigma[:, reach]).all()
    np.testing.assert_allclose(sigma[:, ~reach], LAM, atol=1e-7)


# --- the double gyre ---------------------------------------------------------------

def gyre_velocity(t, y, x, A=0.1, eps=0.25, omega=2 * np.pi / 10):
    a = eps * np.sin(omega * t)
    b = 1 - 2 * a
    f = a * x * x + b * x
    u = -np.pi * A * np.sin(np.pi * f) * np.cos(np.pi * y)
    v = np.pi * A * np.cos(np.pi * f) * np.sin(np.pi * y) * (2 * a * x + b)
    return u, v


def gridded_gyre(nx=513, ny=257, dt=0.1, t_end=15.0):
    t = np.arange(round(t_end / dt) + 1) * dt
    y, x = np.linspace(0, 1, ny), np.linspace(0, 2, nx)
    tt, yy, xx = np.meshgrid(t, y, x, indexing="ij")
    u, v = gyre_velocity(tt, yy, xx)
    return gk.Field(u, v, times=t, coords=(y, x))


def analytic_ftle(grid, T, dt):
    """FTLE of the analytic double gyre in numpy: RK4 from t = 0, central
    differences of the flow map (numpy.gradient), eigvalsh."""
    yy, xx = np.meshgrid(*grid, indexing="ij")
    p = np.stack([yy, xx])
    t = 0.0

    def f(t, p):
        u, v = gyre_velocity(t, p[0], p[1])
        return np.stack([v, u])

    for _ in range(round(T / dt)):
        k1 = f(t, p)
        k2 = f(t + dt / 2, p + dt / 2 * k1)
        k3 = f(t + dt / 2, p + dt / 2 * k2)
        k4 = f(t + dt, p + dt * k3)
        p = p + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        t += dt
    F = np.empty(yy.shape + (2, 2))
    for i in range(2):
        for j in range(2):
            F[..., i, j] = np.gradient(p[i], grid[j], axis=j)
    C = np.swapaxes(F, -1, -2) @ F
    return np.log(np.sqrt(np.linalg.eigvalsh(C)[..., -1])) / abs(T)


def test_gridded_double_gyre_matches_the_analytic_field():
    field = gridded_gyre()
    grid = (np.linspace(0, 1, 129), np.linspace(0, 2, 257))
    sigma = gk.ftle(field, 0.0, T=15.0, grid=grid, dt=0.05, workers=4)
    reference = analytic_ftle(grid, 15.0, 0.05)
    difference = np.abs(sigma - reference)
    assert np.isfinite(sigma).all()
    assert np.median(difference) <= 1e-3, np.median(difference)
    # The ridges are there: the exponent spans a wide range.
    assert np.percentile(sigma, 99) > 2 * np.median(sigma)


# --- the same bits ------------------------------------------------------------------

def small_gyre():
    return gridded_gyre(nx=65, ny=33, dt=0.25, t_end=10.0)


def test_same_bits_for_threads_stacks_lazy_series_and_advect():
    field = small_gyre()
    grid = (np.linspace(0.1, 0.9, 17), np.linspace(0.2, 1.8, 33))
    one = gk.ftle(field, 0.0, T=6.0, grid=grid, dt=0.1)
    for workers in (3, -1):
        assert same(gk.ftle(field, 0.0, T=6.0, grid=grid, dt=0.1,
                            workers=workers), one)
    stack = gk.ftle(field, [0.0, 2.5], T=6.0, grid=grid, dt=0.1, workers=2)
    assert stack.shape == (2,) + one.shape
    assert same(stack[0], one)
    assert same(stack[1], gk.ftle(field, 2.5, T=6.0, grid=grid,
                                          dt=0.1))
    backward = gk.ftle(field, 10.0, T=-6.0, grid=grid, dt=0.1, delta=1e-3)
    assert np.isfinite(backward).all()

    # A series handed over lazily streams through windows: the same bits.
    da = pytest.importorskip("dask.array")
    u, v = (da.from_array(np.asarray(c), chunks=(4, 33, 65))
            for c in field.window(0, field.n_snapshots))
    lazy = gk.Field(u, v, times=field.times, coords=field.coords)
    assert not lazy.in_memory()
    assert same(gk.ftle(lazy, 0.0, T=6.0, grid=grid, dt=0.1), one)
    assert same(gk.ftle(lazy, 0.0, T=6.0, grid=grid, dt=0.1, delta=1e-3),
                gk.ftle(field, 0.0, T=6.0, grid=grid, dt=0.1, delta=1e-3))

    # The flow map is gk.advect of the nodes, bit for bit.
    fm = gk.flow_map(field, 0.0, T=6.0, grid=grid, dt=0.1, workers=2)
    yy, xx = np.meshgrid(*grid, indexing="ij")
    moved = gk.advect(field, np.column_stack([yy.ravel(), xx.ravel()]), 0.0,
                      6.0, dt=0.1)
    assert fm.positions.shape == (17, 33, 2)
    assert same(fm.positions.reshape(-1, 2), moved.positions)
    assert (fm.reasons.ravel() == moved.reasons).all()


def test_xarray_in_xarray_out():
    xr = pytest.importorskip("xarray")
    field = small_gyre()
    u, v = field.window(0, field.n_snapshots)
    y, x = field.coords
    ds = xr.Dataset(
        {"u": (("time", "lat", "lon"), u), "v": (("time", "lat", "lon"), v)},
        coords={"time": field.times, "lat": ("lat", y, {"units": "m"}),
                "lon": x},
        attrs={"title": "double gyre"})
    sigma = gk.ftle(ds, 0.0, T=6.0, dt=0.1)
    assert isinstance(sigma, xr.DataArray)
    assert sigma.dims == ("lat", "lon")
    assert sigma["lat"].attrs == {"units": "m"}
    assert sigma.attrs["title"] == "double gyre" and sigma.attrs["T"] == 6.0
    assert same(sigma.values, gk.ftle(field, 0.0, T=6.0, dt=0.1))
    stack = gk.ftle(ds, [0.0, 1.0], T=6.0, dt=0.1,
                    grid=(np.linspace(0.2, 0.8, 5), np.linspace(0.2, 1.8, 9)))
    assert stack.dims == ("t0", "lat", "lon")
    assert list(stack["t0"].values) == [0.0, 1.0]
    assert list(stack["lon"].values) == list(np.linspace(0.2, 1.8, 9))


# --- Dask tiles on a cluster of processes -------------------------------------------

def test_dask_tiles_equal_one_local_call():
    distributed = pytest.importorskip("distributed")
    field = small_gyre()
    grid = (np.linspace(0.0, 1.0, 23), np.linspace(0.0, 2.0, 37))
    whole = gk.ftle(field, 0.0, T=5.0, grid=grid, dt=0.1)
    whole_delta = gk.ftle(field, [0.0, 1.0], T=5.0, grid=grid, dt=0.1,
                          delta=1e-3)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        tiled = gk.dask_recipes.ftle_blocks(field, 0.0, T=5.0, grid=grid,
                                            tiles=(3, 4), dt=0.1)
        assert tiled.chunks == ((8, 7, 8), (9, 9, 10, 9))
        assert same(tiled.compute(), whole)
        stacked = gk.dask_recipes.ftle_blocks(
            field, [0.0, 1.0], T=5.0, grid=grid, tiles=2, delta=1e-3, dt=0.1,
            client=client)
        assert same(stacked.compute(), whole_delta)
    for tiles in ((2, 0), (2, np.timedelta64(2, "s"))):
        with pytest.raises(ValueError, match="tiles: expected a positive "
                           "integer or 2 of them"):
            gk.dask_recipes.ftle_blocks(field, 0.0, T=5.0, tiles=tiles,
                                        dt=0.1)


# --- refused arguments --------------------------------------------------------------

BAD = [
    (dict(field="gyre"), TypeError, "field"),
    (dict(T=0.0), ValueError, "T"),
    (dict(T=float("nan")), ValueError, "T"),
    (dict(T=20.0), ValueError, "T: t0 \\+ T"),
    (dict(t0=-1.0), ValueError, "t0"),
    (dict(t0=[]), ValueError, "t0"),
    (dict(delta=-1e-3), ValueError, "delta"),
    (dict(delta=0.0), ValueError, "delta"),
    (dict(grid=[np.linspace(0, 1, 5)]), ValueError, "grid"),
    (dict(grid=[np.linspace(0, 1, 5), [0.0, 0.5, 0.5]]), ValueError,
     "grid\\[1\\]"),
    (dict(grid=[np.linspace(0, 1, 5), [0.0, np.nan]]), ValueError,
     "grid\\[1\\]"),
    (dict(grid=[np.linspace(0, 1, 5), [0.5]]), ValueError, "at least 2"),
    (dict(grid=[np.linspace(0, 1, 5), []], delta=1e-3), ValueError,
     r"grid\[1\] \(x\): expected at least one node, got none$"),
    (dict(grid=[np.linspace(0, 1, 5), np.linspace(2.5, 3.0, 4)]), ValueError,
     r"grid: every node of grid\[1\] \(x\) lies outside the field's x "
     "range, 0.0 to 2.0"),
    (dict(T=None, positional=(5.0,)), TypeError,
     r"T: give the time span by name, ftle\(field, t0, T=5.0\): T is a "
     "duration from t0"),
    (dict(T=None), TypeError, "T: ftle needs the time span from t0"),
    (dict(T=np.datetime64("2020-01-01")), TypeError,
     "T: expected a duration"),
    (dict(T=1e308, dt=1e-300, max_steps=2, progress=True), ValueError,
     "T: t0 \\+ T = 1e\\+308 lies outside the field's times"),
    (dict(delta=np.timedelta64(1, "ms")), TypeError,
     "delta: expected a real number, got numpy.timedelta64"),
    (dict(dt=-0.1, T=-5.0, t0=5.0), ValueError,
     "dt: .*a backward run is t1 < t0"),
    (dict(u="uo"), TypeError, "u: names a variable of an xarray Dataset; "
     "field is a gk.Field already"),
    (dict(grid=[np.linspace(0, 1, 5), np.zeros((2, 2))]), ValueError,
     "grid\\[1\\]"),
    (dict(method="rk5"), ValueError, "method"),
    (dict(dt=None), ValueError, "dt"),
    (dict(dt=-0.1), ValueError, "dt"),
    (dict(workers=0), ValueError, "workers"),
    (dict(progress="yes"), TypeError, "progress"),
]


@pytest.mark.parametrize("change, error, message", BAD,
                         ids=[str(b[0])[:40] for b in BAD])
def test_bad_arguments_name_themselves(change, error, message):
    arguments = dict(field=small_gyre(), t0=0.0, T=5.0, dt=0.1)
    arguments.update(change)
    positional = arguments.pop("positional", ())
    field, t0 = arguments.pop("field"), arguments.pop("t0")
    with pytest.raises(error, match=message):
        gk.ftle(field, t0, *positional, **arguments)
    if "T" in change and "dt" not in change:
        with pytest.raises(error, match=message.replace("ftle", "flow_map")):
            gk.flow_map(field, t0, *positional, **arguments)


def test_flow_map_takes_one_t0_and_out_of_memory_is_memory_error():
    field = small_gyre()
    with pytest.raises(ValueError, match="t0"):
        gk.flow_map(field, [0.0, 1.0], T=5.0, dt=0.1)
    huge = (np.linspace(0, 1, 1 << 21), np.linspace(0, 2, 1 << 21))
    with pytest.raises(MemoryError, match="positions"):
        gk.ftle(field, 0.0, T=5.0, grid=huge, dt=0.1)


def test_plot_draws_the_map_at_its_coordinates():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import gridkernels.plot as gkplot

    field = small_gyre()
    grid = (np.linspace(0, 1, 9), np.linspace(0, 2, 17))
    sigma = gk.ftle(field, 0.0, T=5.0, grid=grid, dt=0.1)
    sigma[0, 0] = np.nan
    fig, ax = plt.subplots()
    mesh = gkplot.ftle(ax, sigma, grid)
    drawn = np.ma.getmaskarray(mesh.get_array()).reshape(9, 17)
    assert drawn[0, 0] and not drawn[1:, 1:].any()
    assert ax.get_xlim() == (-0.0625, 2.0625)
    with pytest.raises(ValueError, match="grid"):
        gkplot.ftle(ax, sigma, (grid[1], grid[0]))
    with pytest.raises(ValueError, match="sigma"):
        gkplot.ftle(ax, sigma[0], None)
    plt.close(fig)


def test_steady_spans_past_every_step_count_are_bounded_by_max_steps():
    # |T| / dt is past any integer: counting the steps for the progress
    # display must not overflow, and max_steps bounds the work.
    field = gk.Field(np.zeros((4, 5)), np.zeros((4, 5)))
    for progress in (False, True):
        fm = gk.flow_map(field, 0.0, T=1e308, dt=1e-300, max_steps=2,
                         progress=progress)
        assert set(fm.reasons.ravel()) == {"max_steps"}


def test_durations_are_taken_as_seconds():
    field = small_gyre()
    grid = (np.linspace(0.1, 0.9, 9), np.linspace(0.2, 1.8, 17))
    want = gk.ftle(field, 0.0, T=5.0, grid=grid, dt=0.1)
    assert same(gk.ftle(field, 0.0, T=np.timedelta64(5, "s"), grid=grid,
                        dt=np.timedelta64(100, "ms")), want)


def test_ftle_from_a_flow_map_equals_ftle():
    field = small_gyre()
    grid = (np.linspace(-0.2, 1.2, 9), np.linspace(0.0, 2.0, 17))
    want = gk.ftle(field, 0.0, T=5.0, grid=grid, dt=0.1)
    assert np.isnan(want).any()  # seeds outside: particles that stop
    fm = gk.flow_map(field, 0.0, T=5.0, grid=grid, dt=0.1)
    assert same(gk.ftle_from_flow_map(fm, T=5.0, grid=grid), want)
    assert same(gk.ftle_from_flow_map(fm, T=5.0, grid=grid, workers=-1,
                                      progress=True), want)
    # The positions alone: every particle counts as arrived.
    alone = gk.ftle_from_flow_map(fm.positions, T=5.0, grid=grid)
    arrived = (fm.reasons == "reached_t1")
    inner = arrived.copy()
    inner[1:-1, 1:-1] &= (arrived[:-2, 1:-1] & arrived[2:, 1:-1]
                          & arrived[1:-1, :-2] & arrived[1:-1, 2:])
    inner[[0, -1], :] = inner[:, [0, -1]] = False
    assert same(alone[inner], want[inner])
    # With delta: the stencil's ends, advected any way, in ft_ftle's layout.
    delta = 1e-3
    want = gk.ftle(field, 0.0, T=5.0, grid=grid, dt=0.1, delta=delta)
    nodes = np.stack(np.meshgrid(*grid, indexing="ij"), -1).reshape(-1, 2)
    starts = np.repeat(nodes[:, None], 4, axis=1)
    for j in range(2):
        starts[:, 2 * j, j] -= delta
        starts[:, 2 * j + 1, j] += delta
    moved = gk.advect(field, starts.reshape(-1, 2), 0.0, 5.0, dt=0.1)
    stencil = gk.FlowMap(moved.positions.reshape(9, 17, 4, 2),
                         moved.reasons.reshape(9, 17, 4))
    assert same(gk.ftle_from_flow_map(stencil, T=5.0, delta=delta), want)


FROM_FLOW_MAP_BAD = [
    (dict(flow_map=np.zeros((9, 17))), ValueError,
     r"flow_map: expected positions shaped seed grid \+ \(ndim,\)"),
    (dict(flow_map=np.zeros((9, 17, 3))), ValueError,
     r"flow_map: expected positions shaped"),
    (dict(delta=1e-3), ValueError,
     r"flow_map: expected positions shaped seed grid \+ \(2\*ndim, ndim,\)"),
    (dict(grid=None), ValueError, "grid: expected a tuple of 2 1-D arrays"),
    (dict(grid=(np.arange(9.0), np.arange(16.0))), ValueError,
     r"grid\[1\] \(x\): expected 17 values"),
    (dict(grid=(np.arange(9.0), np.r_[0.0, np.arange(16.0)])), ValueError,
     r"grid\[1\] \(x\): expected strictly"),
    (dict(T=0.0), ValueError, "T: expected a finite, non-zero"),
    (dict(workers=0), ValueError, "workers: expected -1"),
    (dict(progress=1), TypeError, "progress: expected True or False"),
    (dict(flow_map=np.zeros((1, 17, 2)), grid=(np.zeros(1), np.arange(17.0))),
     ValueError, r"grid\[0\] \(y\): differences over the grid need at "
     "least 2 nodes"),
    (dict(flow_map="map"), TypeError, "flow_map: expected a numpy array"),
]


@pytest.mark.parametrize("change, error, message", FROM_FLOW_MAP_BAD,
                         ids=[str(b[0])[:40] for b in FROM_FLOW_MAP_BAD])
def test_ftle_from_flow_map_names_what_it_refuses(change, error, message):
    arguments = dict(flow_map=np.zeros((9, 17, 2)), T=5.0,
                     grid=(np.arange(9.0), np.arange(17.0)))
    arguments.update(change)
    if "delta" in change:
        arguments.pop("grid")
    flow_map = arguments.pop("flow_map")
    with pytest.raises(error, match=message):
        gk.ftle_from_flow_map(flow_map, **arguments)


def gyre_dataset(field, **names):
    xr = pytest.importorskip("xarray")
    u, v = field.window(0, field.n_snapshots)
    y, x = field.coords
    variables = {names.get("u", "u"): (("time", "lat", "lon"), u),
                 names.get("v", "v"): (("time", "lat", "lon"), v)}
    variables.update(names.get("more", {}))
    return xr.Dataset(variables, coords={"time": field.times, "lat": y,
                                         "lon": x})


def test_a_dataset_names_its_variables_and_ignores_a_w_in_2d():
    field = small_gyre()
    want = gk.ftle(field, 0.0, T=6.0, dt=0.1)
    renamed = gyre_dataset(field, u="uo", v="vo")
    assert same(gk.ftle(renamed, 0.0, T=6.0, dt=0.1, u="uo", v="vo").values,
                want)
    with pytest.raises(ValueError, match="u: ds has no variable 'u'"):
        gk.ftle(renamed, 0.0, T=6.0, dt=0.1)
    # A variable called w in a 2-D Dataset (a weight, say) is not velocity.
    weights = gyre_dataset(field, more={"w": (("lat", "lon"), np.ones(
        field.shape))})
    assert same(gk.ftle(weights, 0.0, T=6.0, dt=0.1).values, want)
    fm = gk.flow_map(renamed, 0.0, T=6.0, dt=0.1, u="uo", v="vo")
    assert fm.positions.shape == field.shape + (2,)


def test_dask_tiles_of_a_dataset_are_a_dataarray_like_ftle():
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")
    ds = gyre_dataset(small_gyre())
    want = gk.ftle(ds, 0.0, T=5.0, dt=0.1)
    tiled = gk.dask_recipes.ftle_blocks(ds, 0.0, T=5.0, tiles=2, dt=0.1)
    assert isinstance(tiled, xr.DataArray)
    assert tiled.dims == want.dims and tiled.attrs == want.attrs
    got = tiled.compute()
    assert same(got.values, want.values)
    assert same(got["lat"].values, want["lat"].values)


def test_dask_tiles_of_fields_freed_one_after_another_use_their_own(
        monkeypatch):
    # A freed field's id can come back for the next one: the tiles' cache
    # of loaded fields must not hand the old values to the new field. The
    # module's id() is made to give every field the same number, as if
    # each took the last one's freed memory.
    da = pytest.importorskip("dask.array")
    import dask
    monkeypatch.setattr(gk.dask_recipes, "id", lambda obj: 1, raising=False)
    base = small_gyre()
    u, v = base.window(0, base.n_snapshots)
    grid = (np.linspace(0.1, 0.9, 9), np.linspace(0.2, 1.8, 17))
    with dask.config.set(scheduler="threads"):
        for s in (1.0, 2.0, 3.0):
            field = gk.Field(da.from_array(u * s, chunks=(8, -1, -1)),
                             da.from_array(v * s, chunks=(8, -1, -1)),
                             times=base.times, coords=base.coords)
            got = gk.dask_recipes.ftle_blocks(field, 0.0, T=5.0, grid=grid,
                                              tiles=2, dt=0.1).compute()
            del field
            want = gk.ftle(gk.Field(u * s, v * s, times=base.times,
                                    coords=base.coords), 0.0, T=5.0,
                           grid=grid, dt=0.1)
            assert same(got, want), s

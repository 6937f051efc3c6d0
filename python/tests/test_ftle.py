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
    with pytest.raises(ValueError, match="tiles"):
        gk.dask_recipes.ftle_blocks(field, 0.0, T=5.0, tiles=(2, 0), dt=0.1)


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
    with pytest.raises(error, match=message):
        gk.ftle(**arguments)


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

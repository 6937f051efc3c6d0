"""Curvilinear grids: gk.Field(coords=(y2d, x2d)) traces a rotated,
stretched copy of a rectilinear field as the rectilinear field itself (to
rounding), with components along x and y or along the grid lines; the
same bits on every thread count and window; from_xarray finds 2-D
latitude and longitude through CF `coordinates`; every bad grid is
refused with an error naming its argument."""

import pickle

import numpy as np
import pytest

import gridkernels as gk

ANGLE = 0.61
YS = 8.0 * (np.linspace(0, 1, 23) + 0.35 * np.sin(np.pi * np.linspace(0, 1, 23)) / np.pi)
XS = 10.0 * (np.linspace(0, 1, 29) - 0.4 * np.sin(np.pi * np.linspace(0, 1, 29)) / np.pi)


def turned(y, x, a=ANGLE):
    """(y, x) turned by angle a about the origin."""
    return x * np.sin(a) + y * np.cos(a), x * np.cos(a) - y * np.sin(a)


def swirl(y, x):
    """(u, v) of a swirl with a shear."""
    y, x = y - 4.0, x - 5.0
    return -0.8 * y + 0.2 * np.cos(0.5 * x), x + 0.1 * np.sin(y)


def scene(velocity="axes"):
    """The rectilinear field on (YS, XS) and its turned curvilinear copy."""
    Y, X = np.meshgrid(YS, XS, indexing="ij")
    u, v = swirl(Y, X)
    straight = gk.Field(u, v, coords=(YS, XS))
    if velocity == "axes":
        v2, u2 = turned(v, u)
    else:
        v2, u2 = v, u
    ty, tx = turned(Y, X)
    copy = gk.Field(u2, v2, coords=(ty, tx), velocity=velocity)
    return straight, copy


def starts():
    a, b = np.meshgrid(0.3 + 1.45 * np.arange(6), 0.2 + 2.3 * np.arange(5),
                       indexing="ij")
    return np.column_stack([a.ravel(), b.ravel()])


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("velocity", ["axes", "grid"])
def test_a_turned_stretched_copy_traces_as_the_rectilinear_field(velocity):
    straight, copy = scene(velocity)
    p = starts()
    want = gk.advect(straight, p, 0.0, 2.5, method="rk4", dt=0.01)
    ty, tx = turned(p[:, 0], p[:, 1])
    got = gk.advect(copy, np.column_stack([ty, tx]), 0.0, 2.5, method="rk4",
                    dt=0.01)
    assert got.reasons.tolist() == want.reasons.tolist()
    assert "left_domain" in want.reasons.tolist()
    by, bx = turned(got.positions[:, 0], got.positions[:, 1], -ANGLE)
    np.testing.assert_allclose(by, want.positions[:, 0], rtol=0, atol=1e-9)
    np.testing.assert_allclose(bx, want.positions[:, 1], rtol=0, atol=1e-9)
    assert bits(got.times).tolist() == bits(want.times).tolist()


def test_the_same_bits_on_every_thread_count_and_window():
    _, copy = scene("grid")
    u, v = (np.stack([c * (1 + 0.2 * k) for k in range(4)])
            for c in copy.window(0, 1)[:2])
    series = gk.Field(u, v, times=[0.0, 0.6, 1.3, 2.0],
                      coords=copy.nodes, velocity="grid")
    ty, tx = turned(*starts().T)
    p = np.column_stack([ty, tx])
    one = gk.pathlines(series, p, 0.0, 2.0, method="rk45", dt=0.05)
    for workers, window in ((3, None), (2, 2), (1, 3)):
        other = gk.pathlines(series, p, 0.0, 2.0, method="rk45", dt=0.05,
                             workers=workers, window=window)
        assert bits(other.points).tolist() == bits(one.points).tolist()
        assert other.reasons.tolist() == one.reasons.tolist()


def test_a_field_pickles_with_its_nodes():
    _, copy = scene("grid")
    again = pickle.loads(pickle.dumps(copy))
    assert again.curvilinear and again.velocity == "grid"
    p = np.column_stack(turned(np.array([3.0]), np.array([4.0])))
    a = gk.advect(copy, p, 0.0, 1.0, dt=0.1)
    b = gk.advect(again, p, 0.0, 1.0, dt=0.1)
    assert bits(a.positions).tolist() == bits(b.positions).tolist()


def test_from_xarray_finds_2d_latitude_and_longitude():
    xr = pytest.importorskip("xarray")
    ny, nx = 12, 20
    i, j = np.meshgrid(np.arange(ny, dtype=float), np.arange(nx, dtype=float),
                       indexing="ij")
    lat = -30 + 4.0 * i + 0.5 * j
    lon = 100 + 3.0 * j - 0.8 * i
    u = np.full((ny, nx), 0.3)
    v = np.full((ny, nx), 0.1)
    ds = xr.Dataset(
        {"uo": (("y", "x"), u, {"units": "m s-1", "coordinates": "nav_lat nav_lon"}),
         "vo": (("y", "x"), v, {"units": "m s-1", "coordinates": "nav_lat nav_lon"})},
        coords={"nav_lat": (("y", "x"), lat, {"units": "degrees_north"}),
                "nav_lon": (("y", "x"), lon, {"units": "degrees_east"})})
    field = gk.Field.from_xarray(ds, "uo", "vo")
    assert field.curvilinear and field.mesh == "spherical"
    direct = gk.Field(u, v, coords=(lat, lon), mesh="spherical")
    p = np.array([[-10.0, 130.0], [0.0, 120.0]])
    a = gk.advect(field, p, 0.0, 86400.0 * 5, dt=3600.0)
    b = gk.advect(direct, p, 0.0, 86400.0 * 5, dt=3600.0)
    assert bits(a.positions).tolist() == bits(b.positions).tolist()
    assert a.reasons.tolist() == ["reached_t1"] * 2
    # Only one of the pair: refused.
    ds_half = ds.drop_vars("nav_lon")
    ds_half["uo"].attrs["coordinates"] = "nav_lat"
    with pytest.raises(ValueError, match="^u: names a 2-D latitude but no 2-D longitude"):
        gk.Field.from_xarray(ds_half, "uo", "vo")


def good_nodes():
    Y, X = np.meshgrid(YS, XS, indexing="ij")
    return turned(Y, X)


def spoiled(change):
    y, x = (a.copy() for a in good_nodes())
    change(y, x)
    return y, x


def fold(y, x):
    y[3, 4], y[3, 5] = y[3, 5], y[3, 4]
    x[3, 4], x[3, 5] = x[3, 5], x[3, 4]


BAD = [
    (dict(coords=(np.zeros((22, 29)), np.zeros((23, 29)))), ValueError,
     "coords[0] (y): a curvilinear grid's y nodes have the grid's (y, x) shape"),
    (dict(coords=spoiled(lambda y, x: x.__setitem__((2, 2), np.nan))), ValueError,
     "coords[1] (x): expected finite coordinates, node (2, 2) is nan"),
    (dict(coords=spoiled(fold)), ValueError,
     "coords: cell (2, 4) of the curvilinear grid"),
    (dict(coords=good_nodes(), periodic="y"), ValueError,
     "periodic: a curvilinear grid's y axis cannot be periodic"),
    (dict(coords=good_nodes(), periodic="x"), ValueError,
     "period: periodic axis 'x' of a curvilinear grid needs its period"),
    (dict(coords=good_nodes(), periodic="x", period=30.0), ValueError,
     "period: cell (0, 28) of the periodic curvilinear grid spans"),
    (dict(coords=good_nodes(), periodic="x", period=-1.0), ValueError,
     "period: expected a finite period > 0 for axis 'x'"),
    (dict(coords=good_nodes(), velocity="rotated"), ValueError,
     "velocity: expected 'axes' or 'grid'"),
    (dict(coords=(YS, XS), velocity="grid"), ValueError,
     "velocity: components along the grid lines ('grid') need a curvilinear"),
    (dict(coords=good_nodes(), boundary="free_slip"), ValueError,
     "boundary: free_slip on a curvilinear grid takes the components along"),
    (dict(coords=(good_nodes()[0] * 20, good_nodes()[1]), mesh="spherical"),
     ValueError, "coords: latitudes (y) of a spherical mesh lie in [-90, 90]"),
]


@pytest.mark.parametrize("arguments, error, message", BAD)
def test_bad_grids_are_refused_naming_the_argument(arguments, error, message):
    u = np.ones((23, 29))
    with pytest.raises(error) as caught:
        gk.Field(u, u, **arguments)
    assert str(caught.value).startswith(message), str(caught.value)


def global_nodes(ny=25, nx=72, shift=3.0):
    """A global grid: rows on parallels -60 .. 60, each starting `shift`
    degrees of longitude further east than the row below."""
    i, j = np.meshgrid(np.arange(ny, dtype=float), np.arange(nx, dtype=float),
                       indexing="ij")
    return -60 + 5.0 * i, -30 + 5.0 * j + shift * i


def jet(lat):
    return 40.0 * np.exp(-lat ** 2 / 400.0)


def test_a_jet_goes_round_a_global_curvilinear_grid_as_on_axes():
    lat, lon = global_nodes()
    u = jet(lat)
    curved = gk.Field(u, np.zeros_like(u), coords=(lat, lon), mesh="spherical",
                      periodic="x")
    assert curved.period == (None, 360.0)
    lat1, lon1 = np.arange(-60.0, 60.1, 5.0), np.arange(0.0, 360.0, 5.0)
    u1 = np.repeat(jet(lat1)[:, None], lon1.size, axis=1)
    straight = gk.Field(u1, np.zeros_like(u1), coords=(lat1, lon1),
                        mesh="spherical", periodic="x")
    seeds = np.array([[-20.0, 350.0], [0.0, 10.0], [12.5, 200.0]])
    T = 100 * 86400.0
    a = gk.advect(straight, seeds, 0.0, T, method="rk4", dt=3600.0)
    b = gk.advect(curved, seeds, 0.0, T, method="rk4", dt=3600.0)
    assert b.reasons.tolist() == ["reached_t1"] * 3
    miss = np.abs(a.positions[:, 1] - b.positions[:, 1])
    assert np.minimum(miss, 360 - miss).max() < 1e-7
    x0 = lon.min()
    assert ((b.positions[:, 1] >= x0) & (b.positions[:, 1] < x0 + 360)).all()


def test_from_xarray_finds_a_global_curvilinear_longitude():
    xr = pytest.importorskip("xarray")
    lat, lon = global_nodes(13, 72)
    uv = {"units": "m s-1", "coordinates": "nav_lat nav_lon"}
    ds = xr.Dataset(
        {"u": (("y", "x"), jet(lat), uv), "v": (("y", "x"), 0 * lat, uv)},
        coords={"nav_lat": (("y", "x"), lat, {"units": "degrees_north"}),
                "nav_lon": (("y", "x"), lon, {"units": "degrees_east"})})
    field = gk.Field.from_xarray(ds)
    assert field.curvilinear and field.periodic == ("x",)
    assert field.period == (None, 360.0)


def test_an_ftle_map_needs_a_seed_grid_on_a_curvilinear_field():
    _, copy = scene()
    with pytest.raises(ValueError, match="^grid: a curvilinear field's nodes"):
        gk.ftle(copy, 0.0, T=1.0)

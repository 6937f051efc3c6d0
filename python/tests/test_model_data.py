"""Ocean and atmosphere model data: gk.Field on a sphere (degrees, metres
per second) and with periodic axes; the model arguments refused with an
error naming them; from_xarray's recognition of CF degrees and of a
longitude that goes round; a jet round the globe, pathlines across the
seam, the same bits on every thread count and window, and a triply
periodic FTLE map without NaN."""

import pickle

import numpy as np
import pytest

import gridkernels as gk

R = 6371000.0
LAT = np.arange(-80.0, 80.1, 5.0)
LON = np.arange(0.0, 360.0, 2.5)


def zonal(u_of_lat, times=None):
    """u(lat) on the global grid, v = 0 (a series when times is given)."""
    u = np.broadcast_to(u_of_lat(LAT)[:, None], (LAT.size, LON.size))
    if times is not None:
        u = np.broadcast_to(u, (len(times),) + u.shape)
    return np.ascontiguousarray(u), np.zeros(u.shape)


def jet(lat):
    return 40.0 * np.exp(-lat ** 2 / 400.0)


def global_field(**kw):
    u, v = zonal(jet)
    return gk.Field(u, v, coords=(LAT, LON), mesh="spherical",
                    periodic="x", **kw)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


# --- the jet, the seam, the same bits ---------------------------------------

def test_a_zonal_jet_goes_round_the_globe_to_the_analytic_end():
    field = global_field()
    lats = np.array([-20.0, -10.0, -5.0, 0.0, 5.0, 15.0])
    T = 200 * 86400.0
    out = gk.advect(field, np.column_stack([lats, np.full(lats.size, 350.0)]),
                    0.0, T, method="rk4", dt=3600.0)
    rate = np.degrees(jet(lats) / (R * np.cos(np.radians(lats))))
    assert (rate * T / 360 > 3).sum() >= 3  # several turns
    want = np.mod(350.0 + rate * T, 360.0)
    miss = np.abs(out.positions[:, 1] - want)
    assert np.minimum(miss, 360 - miss).max() < 1e-7
    assert bits(out.positions[:, 0]).tolist() == bits(lats).tolist()
    assert ((out.positions[:, 1] >= 0) & (out.positions[:, 1] < 360)).all()


def test_pathlines_cross_the_seam_and_stay_in_range():
    field = global_field()
    seeds = np.array([[0.0, 355.0], [10.0, 359.0], [-10.0, -10.0]])
    lines = gk.pathlines(field, seeds, 0.0, 5 * 86400.0, dt=3600.0)
    for k in range(len(seeds)):
        lon = lines[k][:, 1]
        assert ((lon >= 0) & (lon < 360)).all()
        assert (np.diff(lon) < -300).any(), "crossed the seam"
    end = gk.advect(field, seeds, 0.0, 5 * 86400.0, dt=3600.0)
    last = lines.offsets[1:] - 1
    assert bits(lines.points[last]).tolist() == bits(end.positions).tolist()


@pytest.mark.parametrize("spacing", [True, False], ids=["uniform", "coords"])
def test_every_finite_start_on_a_periodic_axis_is_inside(spacing):
    # Starts so far out that k * period rounds the remainder away (about one
    # in ten of these) wrap by the exact remainder, into the period: none
    # is refused as outside.
    y, x = np.linspace(-10, 10, 5), np.linspace(0, 350, 36)
    u, v = np.ones((5, 36)), np.zeros((5, 36))
    axes = (dict(spacing=(5.0, 10.0), origin=(-10.0, 0.0)) if spacing
            else dict(coords=(y, x), period={"x": 360.0}))
    field = gk.Field(u, v, periodic="x", **axes)
    rng = np.random.default_rng(1)
    lon = rng.uniform(-1, 1, 500) * 10.0 ** rng.integers(16, 300, 500)
    end = gk.advect(field, np.stack([np.zeros_like(lon), lon], 1), 0.0, 1.0,
                    method="rk4", dt=0.5)
    assert set(end.reasons) == {"reached_t1"}
    x_end = end.positions[:, 1]
    assert ((x_end >= 0) & (x_end < 360)).all()


def test_threads_and_windows_give_the_same_bits():
    times = np.arange(6) * 86400.0
    u, v = zonal(jet, times)
    u = u * (1 + 0.1 * np.arange(6))[:, None, None]
    v = v + 0.5 * np.sin(np.radians(LON))[None, None, :]
    field = gk.Field(u, v, times=times, coords=(LAT, LON), mesh="spherical",
                     periodic="x")
    rng = np.random.default_rng(3)
    seeds = np.column_stack([rng.uniform(-60, 60, 200),
                             rng.uniform(-200, 500, 200)])
    whole = gk.advect(field, seeds, 0.0, times[-1], method="rk45", dt=3600.0)
    assert (whole.reasons == "reached_t1").mean() > 0.9
    assert ((whole.positions[:, 1] >= 0) & (whole.positions[:, 1] < 360)).all()
    for window, workers in ((2, 1), (3, 4), (None, 3)):
        got = gk.advect(field, seeds, 0.0, times[-1], method="rk45",
                        dt=3600.0, window=window, workers=workers)
        assert bits(got.positions).tolist() == bits(whole.positions).tolist()
        assert got.reasons.tolist() == whole.reasons.tolist()


def test_a_flat_field_is_todays_field():
    rng = np.random.default_rng(1)
    u, v = rng.uniform(-1, 1, (2, 9, 11))
    seeds = rng.uniform(1, 7, (50, 2))
    plain = gk.advect(gk.Field(u, v), seeds, 0.0, 3.0, dt=0.1)
    flat = gk.advect(gk.Field(u, v, mesh="flat"), seeds, 0.0, 3.0, dt=0.1)
    assert bits(plain.positions).tolist() == bits(flat.positions).tolist()
    assert plain.reasons.tolist() == flat.reasons.tolist()


def test_a_triply_periodic_abc_ftle_map_has_no_nan():
    n = 16
    h = 2 * np.pi / n
    x = np.arange(n) * h
    Z, Y, X = np.meshgrid(x, x, x, indexing="ij")
    u = np.sin(Z) + 0.6 * np.cos(Y)
    v = 0.8 * np.sin(X) + np.cos(Z)
    w = 0.6 * np.sin(Y) + 0.8 * np.cos(X)
    grid = (np.linspace(0, 2 * np.pi, 20, endpoint=False),) * 3
    sigma = gk.ftle(gk.Field(u, v, w, spacing=h, periodic="zyx"), 0.0, T=4.0,
                    grid=grid, dt=0.05, workers=3)
    assert not np.isnan(sigma).any()
    assert 0.1 < sigma.max() < 1.0  # no difference across a period
    box = gk.ftle(gk.Field(u, v, w, spacing=h), 0.0, T=4.0, grid=grid, dt=0.05)
    assert np.isnan(box).mean() > 0.05  # particles leave the box


def test_the_model_survives_pickling():
    field = global_field(earth_radius=6378137)
    again = pickle.loads(pickle.dumps(field))
    assert (again.mesh, again.earth_radius, again.periodic, again.period) == \
        ("spherical", 6378137.0, ("x",), (None, 360.0))
    seeds = np.array([[5.0, 10.0]])
    a = gk.advect(field, seeds, 0.0, 86400.0, dt=600.0)
    b = gk.advect(again, seeds, 0.0, 86400.0, dt=600.0)
    assert bits(a.positions).tolist() == bits(b.positions).tolist()


# --- refused arguments -----------------------------------------------------------

def uv(shape=(LAT.size, LON.size)):
    return np.zeros(shape), np.zeros(shape)


MODEL_CASES = [
    ("unknown mesh", dict(mesh="sphere"), ValueError,
     "mesh: expected 'flat' or 'spherical'"),
    ("radius on a flat mesh", dict(earth_radius=1.0), ValueError,
     "earth_radius: only a spherical mesh"),
    ("negative radius", dict(mesh="spherical", earth_radius=-1), ValueError,
     "earth_radius: expected a finite number"),
    ("radius a string", dict(mesh="spherical", earth_radius="6371 km"),
     TypeError, "earth_radius: expected a number"),
    ("unknown axis", dict(periodic="t"), ValueError,
     "periodic: 't' is not an axis"),
    ("axis twice", dict(periodic="xx", period=360), ValueError,
     "periodic: axis 'x' named twice"),
    ("periodic a number", dict(periodic=1), TypeError,
     "periodic: expected axis names"),
    ("coordinate axis without its period", dict(periodic="x"), ValueError,
     "period: periodic axis 'x' has coordinates"),
    ("period within the span", dict(periodic="x", period=300), ValueError,
     "period: expected a finite period above"),
    ("period without periodic", dict(period=360), ValueError,
     "period: no axis is periodic"),
    ("period of another axis", dict(periodic="x", period={"y": 1}),
     ValueError, "period: axis 'y' is not periodic"),
    ("periodic latitude", dict(mesh="spherical", periodic="y",
                               period=200), ValueError,
     "periodic: latitude (y) cannot be periodic"),
]


@pytest.mark.parametrize("arguments, error, message",
                         [c[1:] for c in MODEL_CASES],
                         ids=[c[0] for c in MODEL_CASES])
def test_bad_model_arguments_are_refused_naming_them(arguments, error,
                                                     message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(")
                       .replace(")", r"\)")):
        gk.Field(*uv(), coords=(LAT, LON), **arguments)


def test_uniform_and_descending_axes():
    u, v = uv((5, 8))
    f = gk.Field(u, v, spacing=(1.0, 45.0), origin=(0.0, -180.0),
                 periodic="x")
    assert f.period == (None, 360.0)
    with pytest.raises(ValueError, match="^period: a uniform axis' period"):
        gk.Field(u, v, spacing=(1.0, 45.0), periodic="x", period=300)
    with pytest.raises(ValueError, match=r"^periodic \(x\): a periodic axis "
                       "must ascend"):
        gk.Field(u, v, spacing=(1.0, -45.0), periodic="x")
    with pytest.raises(ValueError, match=r"^coords: latitudes \(y\) of a "
                       "spherical mesh"):
        gk.Field(u, v, spacing=(50.0, 45.0), origin=(-60.0, 0.0),
                 mesh="spherical")


# --- from_xarray -------------------------------------------------------------------

xr = pytest.importorskip("xarray")


def dataset(lon=LON, lat_units="degrees_north", lon_units="degrees_east",
            u_units="m s-1"):
    u, v = uv((LAT.size, lon.size))
    u = u + 10.0
    ds = xr.Dataset({"u": (("lat", "lon"), u), "v": (("lat", "lon"), v)},
                    coords={"lat": LAT, "lon": lon})
    ds.lat.attrs["units"] = lat_units
    ds.lon.attrs["units"] = lon_units
    ds.u.attrs["units"] = u_units
    return ds


def test_from_xarray_recognises_degrees_and_a_global_longitude():
    f = gk.Field.from_xarray(dataset())
    assert (f.mesh, f.periodic, f.period) == ("spherical", ("x",),
                                              (None, 360.0))
    regional = gk.Field.from_xarray(dataset(lon=np.arange(0.0, 90.0, 2.5)))
    assert (regional.mesh, regional.periodic) == ("spherical", ())
    flat = gk.Field.from_xarray(dataset(lat_units="m", lon_units="m"))
    assert (flat.mesh, flat.periodic) == ("flat", ())
    forced = gk.Field.from_xarray(dataset(), mesh="flat")
    assert (forced.mesh, forced.periodic) == ("flat", ())


def test_from_xarray_refuses_velocities_not_in_metres_per_second():
    with pytest.raises(ValueError, match="^u: on latitude and longitude in "
                       "degrees the velocities must be in m s-1"):
        gk.Field.from_xarray(dataset(u_units="degrees s-1"))
    f = gk.Field.from_xarray(dataset(u_units="degrees s-1"), mesh="flat")
    assert f.mesh == "flat"


# --- coasts ----------------------------------------------------------------------

def basin(land_as):
    """A basin whose rows y >= 7 are land (NaN nodes, or a land mask over
    nodes holding 100); onshore v = 1 and along-shore u = 0.5."""
    y = np.arange(11.0)[:, None] * np.ones((1, 41))
    u = np.full(y.shape, 0.5)
    v = np.ones(y.shape)
    land = y >= 7
    if land_as == "nan":
        u[land] = v[land] = np.nan
        return dict(u=u, v=v), None
    u[land] = v[land] = 100.0
    return dict(u=u, v=v), land


@pytest.mark.parametrize("land_as", ["nan", "mask"])
def test_free_slip_coasts_keep_particles_off_land_sliding_along(land_as):
    components, land = basin(land_as)
    field = gk.Field(**components, boundary="free_slip", land=land)
    seeds = np.array([[y, x] for y in (1.0, 4.5, 6.5) for x in (0.5, 3.0)])
    lines = gk.pathlines(field, seeds, 0.0, 40.0, method="rk4", dt=0.05)
    assert set(lines.reasons) == {"reached_t1"}
    assert lines.points[:, 0].max() < 7.0, "entered the land"
    last = lines.offsets[1:] - 1
    assert (lines.points[last, 0] > 6.9).all()
    np.testing.assert_allclose(lines.points[last, 1] - seeds[:, 1], 20.0,
                               atol=1e-9)
    stopped = gk.advect(gk.Field(**components, land=land), seeds, 0.0, 40.0,
                        method="rk4", dt=0.05)
    assert set(stopped.reasons) == {"nan_velocity"}
    sticky = gk.advect(gk.Field(**components, boundary="no_slip", land=land),
                       seeds, 0.0, 40.0, method="rk4", dt=0.05)
    assert (sticky.positions[:, 1] - seeds[:, 1] < 20.0).all()


def test_bad_coast_arguments_are_refused_naming_them():
    components, land = basin("mask")
    with pytest.raises(ValueError, match="^boundary: expected 'stop'"):
        gk.Field(**components, boundary="slip")
    with pytest.raises(ValueError, match=r"^land: expected the grid's shape"):
        gk.Field(**components, land=land[:-1])
    with pytest.raises(TypeError, match="^land: expected booleans"):
        gk.Field(**components, land=land.astype(float))
    with pytest.raises(TypeError, match="^land: expected a numpy array"):
        gk.Field(**components, land=land.tolist())


# --- depth -------------------------------------------------------------------------

def column(positive):
    depth = np.array([0.0, 5.0, 15.0, 40.0, 100.0, 250.0])
    shape = (depth.size, 4, 5)
    ds = xr.Dataset(
        {"u": (("depth", "y", "x"), np.zeros(shape)),
         "v": (("depth", "y", "x"), np.zeros(shape)),
         "w": (("depth", "y", "x"), np.full(shape, 1e-3))},
        coords={"depth": ("depth", depth, {"positive": positive})})
    return ds


def test_depth_positive_down_makes_upward_w_raise_particles():
    field = gk.Field.from_xarray(column("down"), w="w")
    assert field.z_positive == "down"
    seeds = np.array([[200.0, 1.5, 2.0], [20.0, 1.0, 1.0]])
    out = gk.advect(field, seeds, 0.0, 10000.0, method="rk4", dt=100.0)
    np.testing.assert_allclose(out.positions[:, 0], seeds[:, 0] - 10.0,
                               atol=1e-9)
    height = gk.Field.from_xarray(column("up"), w="w")
    assert height.z_positive == "up"
    down = gk.advect(height, seeds, 0.0, 10000.0, method="rk4", dt=100.0)
    np.testing.assert_allclose(down.positions[:, 0], seeds[:, 0] + 10.0,
                               atol=1e-9)
    with pytest.raises(ValueError, match="^z_positive: a 2-D field has no z"):
        gk.Field(np.zeros((3, 4)), np.zeros((3, 4)), z_positive="down")
    with pytest.raises(ValueError, match=r"^coords \(depth\): its positive"):
        gk.Field.from_xarray(column("sideways"), w="w")


def test_from_xarray_refuses_what_it_does_not_take_yet():
    ds = dataset()
    lat2d, lon2d = np.meshgrid(LAT, LON, indexing="ij")
    curvilinear = ds.assign_coords(nav_lat=(("lat", "lon"), lat2d),
                                   nav_lon=(("lat", "lon"), lon2d))
    curvilinear.u.attrs["coordinates"] = "nav_lat nav_lon"
    curvilinear.nav_lat.attrs["units"] = "degrees_north"
    curvilinear.nav_lon.attrs["units"] = "degrees_east"
    # Taken now (test_curvilinear.py traces such grids): its 2-D nodes.
    taken = gk.Field.from_xarray(curvilinear)
    assert taken.curvilinear and taken.mesh == "spherical"
    assert bits(taken.nodes[0]).tolist() == bits(lat2d).tolist()
    assert bits(taken.nodes[1]).tolist() == bits(lon2d).tolist()
    staggered = ds.copy()  # a staggered axis without its centres
    staggered.lon.attrs.update(axis="X", c_grid_axis_shift=0.5)
    with pytest.raises(ValueError, match=r"^coords \(lon\): expected one "
                       "centre dimension with axis X"):
        gk.Field.from_xarray(staggered)
    unstructured = ds.copy()
    unstructured.v.attrs.update(mesh="mesh2d", location="face")
    with pytest.raises(ValueError, match="^v: lies on an unstructured mesh"):
        gk.Field.from_xarray(unstructured)


def test_dask_tiles_of_a_lazy_periodic_sphere_equal_one_local_call():
    da = pytest.importorskip("dask.array")
    u, v = zonal(jet)
    v = v + 2.0 * np.sin(np.radians(LON))[None, :]
    lazy = gk.Field(da.from_array(u, chunks=(11, 48)),
                    da.from_array(v, chunks=(11, 48)), coords=(LAT, LON),
                    mesh="spherical", periodic="x", boundary="free_slip")
    grid = (np.linspace(-40, 40, 9), np.linspace(0, 355, 24))
    whole = gk.ftle(lazy, 0.0, T=20 * 86400.0, grid=grid, dt=3600.0)
    assert not np.isnan(whole).any()
    tiled = gk.dask_recipes.ftle_blocks(lazy, 0.0, T=20 * 86400.0, grid=grid,
                                        tiles=(2, 3), dt=3600.0)
    assert bits(tiled.compute(scheduler="synchronous")).tolist() == \
        bits(whole).tolist()

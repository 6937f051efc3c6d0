"""gk.Field and gk.Field.from_xarray: what they accept, what they refuse
(naming the argument, touching nothing), and that a Dataset with its
dimensions in any order and datetime64 times gives the Field the plain
constructor gives."""

import subprocess
import sys

import numpy as np
import pytest

import gridkernels as gk
from test_safety import child_environment

T, NZ, NY, NX = 4, 3, 5, 6


def components(ndim=2, times=True, dtype=np.float64, seed=0):
    """Random node velocities shaped ([time,] [z,] y, x)."""
    rng = np.random.default_rng(seed)
    shape = ((T,) if times else ()) + ((NZ,) if ndim == 3 else ()) + (NY, NX)
    names = ("u", "v", "w")[:ndim]
    return {n: rng.uniform(-1, 1, shape).astype(dtype) for n in names}


def unsteady_2d():
    return dict(components(), times=np.array([0.0, 1.0, 2.5, 4.0]))


def steady_3d():
    return components(ndim=3, times=False)


# (id, valid arguments, change, exception, message)
FIELD_CASES = [
    ("u a list", unsteady_2d, lambda a: a.update(u=a["u"].tolist()),
     TypeError, "u: expected a numpy or dask array, got list"),
    ("v of object dtype", unsteady_2d,
     lambda a: a.update(v=a["v"].astype(object)), TypeError,
     "v: expected real numbers, got dtype object"),
    ("v complex", unsteady_2d, lambda a: a.update(v=a["v"] + 0j), TypeError,
     "v: expected real numbers"),
    ("v of another shape", unsteady_2d, lambda a: a.update(v=a["v"][:, 1:]),
     ValueError, r"v: expected the shape of u, \(4, 5, 6\), got \(4, 4, 6\)"),
    ("times missing", unsteady_2d, lambda a: a.pop("times"), ValueError,
     "w: a 3-D field .* needs w"),
    ("w on a 2-D series", unsteady_2d, lambda a: a.update(w=a["u"]),
     ValueError, "w: a 2-D field .* takes no w"),
    ("w missing in 3-D", steady_3d, lambda a: a.pop("w"), ValueError,
     "w: a 3-D field .* needs w"),
    ("one grid axis", unsteady_2d,
     lambda a: a.update(u=a["u"][:, 0], v=a["v"][:, 0]), ValueError,
     r"u: expected a 2-D or 3-D grid, shaped \(\[time,\] \[z,\] y, x\)"),
    ("a single node row", steady_3d,
     lambda a: a.update({k: v[:, :1] for k, v in a.items()}), ValueError,
     "u: every grid axis needs at least 2 nodes"),
    ("times too few", unsteady_2d, lambda a: a.update(times=[0.0, 1.0]),
     ValueError, "times: expected 4 times, one per snapshot"),
    ("a series of no snapshot", unsteady_2d,
     lambda a: a.update(u=a["u"][:0], v=a["v"][:0], times=[]),
     ValueError, "times: a series needs at least 1 snapshot"),
    ("a single depth level of one y node", steady_3d,
     lambda a: a.update({k: v[:1, :1] for k, v in a.items()}), ValueError,
     "u: every grid axis needs at least 2 nodes"),
    ("times an interval whose inverse overflows", unsteady_2d,
     lambda a: a.update(times=[0.0, 1e-309, 1.0, 2.0]), ValueError,
     r"times: the interval from times\[0\] = 0.0 to times\[1\] = 1e-309 "
     "is 1e-309 long; its length and 1 / length must be finite"),
    ("times an interval that overflows", unsteady_2d,
     lambda a: a.update(times=[-1e308, 1e308, 1.1e308, 1.2e308]),
     ValueError, r"times: the interval from times\[0\]"),
    ("times durations", unsteady_2d,
     lambda a: a.update(times=np.arange(4).astype("timedelta64[s]")),
     TypeError, "times: expected times .* got durations"),
    ("times datetime64 past 64-bit seconds", unsteady_2d,
     lambda a: a.update(times=np.array([0, 1, 2, 2**62], "datetime64[Y]")),
     ValueError, "times: a value too far from 0 to count in 64-bit "
     "seconds"),
    ("times datetime64 and numbers mixed", unsteady_2d,
     lambda a: a.update(times=[np.datetime64("2020-01-01"), 1.0, 2.0, 3.0]),
     TypeError, "times: a mix of datetime64 instants and other values"),
    ("times not increasing", unsteady_2d,
     lambda a: a.update(times=[0.0, 2.0, 1.0, 3.0]), ValueError,
     "times: expected strictly increasing"),
    ("times repeated", unsteady_2d,
     lambda a: a.update(times=[0.0, 1.0, 1.0, 3.0]), ValueError,
     "times: expected strictly increasing"),
    ("times NaN", unsteady_2d,
     lambda a: a.update(times=[0.0, 1.0, np.nan, 3.0]), ValueError,
     "times: expected finite"),
    ("times NaT", unsteady_2d,
     lambda a: a.update(times=np.array(["2020-01-01", "NaT", "2020-01-03",
                                        "2020-01-04"], "datetime64[D]")),
     ValueError, "times: NaT"),
    ("times strings", unsteady_2d,
     lambda a: a.update(times=["0", "1", "2", "3"]), TypeError,
     "times: expected real numbers"),
    ("spacing zero", unsteady_2d, lambda a: a.update(spacing=(1.0, 0.0)),
     ValueError, "spacing: expected non-zero"),
    ("spacing of three axes in 2-D", unsteady_2d,
     lambda a: a.update(spacing=(1.0, 1.0, 1.0)), ValueError,
     r"spacing: expected a number or 2 numbers in y, x order"),
    ("spacing infinite", steady_3d, lambda a: a.update(spacing=np.inf),
     ValueError, "spacing: expected finite"),
    ("spacing whose last node overflows", unsteady_2d,
     lambda a: a.update(spacing=1e308), ValueError,
     r"spacing: the last node of axis y, origin \+ 4 \* spacing = 0.0 \+ "
     r"4 \* 1e\+308, is beyond the range of a double"),
    ("spacing whose inverse overflows", unsteady_2d,
     lambda a: a.update(spacing=(1.0, 1e-310)), ValueError,
     r"spacing: 1e-310 \(x\) is too small: 1 / spacing must be a finite"),
    ("spacing a duration", steady_3d,
     lambda a: a.update(spacing=np.timedelta64(1, "s")), TypeError,
     "spacing: expected real numbers, got dtype timedelta64"),
    ("origin NaN", steady_3d, lambda a: a.update(origin=(0, np.nan, 0)),
     ValueError, "origin: expected finite"),
    ("origin a string", steady_3d, lambda a: a.update(origin="0"),
     TypeError, "origin: expected a numpy array, a sequence or a number"),
    ("coords with spacing", unsteady_2d,
     lambda a: a.update(coords=(np.arange(NY), np.arange(NX)), spacing=2.0),
     ValueError, "spacing: give either coords or spacing and origin"),
    ("coords for one axis of two", unsteady_2d,
     lambda a: a.update(coords=(np.arange(NY),)), ValueError,
     "coords: expected a tuple of 2 1-D arrays"),
    ("coords not monotone", unsteady_2d,
     lambda a: a.update(coords=(np.arange(NY), [0, 1, 3, 2, 4, 5])),
     ValueError, r"coords\[1\] \(x\): expected strictly ascending or "
     "strictly descending"),
    ("coords repeating a node", steady_3d,
     lambda a: a.update(coords=([0, 0, 1], np.arange(NY), np.arange(NX))),
     ValueError, r"coords\[0\] \(z\): expected strictly ascending"),
    ("coords of the wrong length", steady_3d,
     lambda a: a.update(coords=(np.arange(NZ), np.arange(NY + 1),
                                np.arange(NX))), ValueError,
     r"coords\[1\] \(y\): expected 5 values, one per node, got shape \(6,\)"),
    ("coords infinite", unsteady_2d,
     lambda a: a.update(coords=([0, 1, 2, 3, np.inf], np.arange(NX))),
     ValueError, r"coords\[0\] \(y\): expected finite"),
]


@pytest.mark.parametrize("build,change,exception,message",
                         [c[1:] for c in FIELD_CASES],
                         ids=[c[0] for c in FIELD_CASES])
def test_field_refuses_bad_input_naming_it_and_touches_nothing(
        build, change, exception, message):
    a = build()
    change(a)
    before = {k: np.array(v, copy=True) for k, v in a.items()
              if isinstance(v, np.ndarray)}
    with pytest.raises(exception, match=message):
        gk.Field(**a)
    for k, v in before.items():
        assert a[k].tobytes() == v.tobytes(), f"{k} was written"


def test_axes_take_spacing_and_origin_per_axis_or_broadcast():
    f = gk.Field(**steady_3d(), spacing=(0.5, 2.0, -1.0), origin=1.0)
    assert f.ndim == 3 and f.shape == (NZ, NY, NX) and f.steady
    assert f.spacing == (0.5, 2.0, -1.0) and f.origin == (1.0, 1.0, 1.0)
    assert f.coords[2].tolist() == [1.0, 0.0, -1.0, -2.0, -3.0, -4.0]
    assert f.bounds == ((1.0, 2.0), (1.0, 9.0), (-4.0, 1.0))
    g = gk.Field(**unsteady_2d(), coords=([5, 4, 3, 1, 0], np.arange(NX)))
    assert g.spacing is None and g.coords[0].dtype == np.float64
    assert g.bounds[0] == (0.0, 5.0) and not g.steady


def test_storage_is_float32_only_when_every_component_is():
    assert gk.Field(**components(dtype=np.float32),
                    times=np.arange(T)).dtype == np.float32
    mixed = components(dtype=np.float32)
    mixed["v"] = mixed["v"].astype(np.float64)
    assert gk.Field(**mixed, times=np.arange(T)).dtype == np.float64
    ints = {k: (10 * v).astype(np.int16) for k, v in components().items()}
    f = gk.Field(**ints, times=np.arange(T))
    assert f.dtype == np.float64
    assert np.array_equal(f.window(1, 3)[0], ints["u"][1:3])


def test_field_keeps_views_and_hands_out_windows_without_copying():
    a = components()
    f = gk.Field(**a, times=np.arange(T))
    u, v = f.window(1, 3)
    assert np.shares_memory(u, a["u"]) and np.shares_memory(v, a["v"])
    # A transposed array is copied window by window, in (time, y, x) order.
    t = np.ascontiguousarray(a["u"].transpose(2, 1, 0)).transpose(2, 1, 0)
    u2, _ = gk.Field(t, a["v"], times=np.arange(T)).window(2, 4)
    assert u2.flags.c_contiguous and np.array_equal(u2, a["u"][2:4])
    with pytest.raises(AttributeError, match="ndim: a Field is immutable"):
        f.ndim = 3


def test_times_in_datetime64_become_seconds_since_1970():
    times = np.array(["1970-01-01T00:00:01", "2020-02-29T12:00:00.25",
                      "2020-02-29T12:00:01", "2100-01-01"],
                     dtype="datetime64[ms]")
    f = gk.Field(**components(), times=times)
    assert f.times.tolist() == [1.0, 1582977600.25, 1582977601.0,
                                4102444800.0]


def test_datetime64_of_every_unit_and_era_converts_exactly():
    # Years 1500 and 1600 lie outside nanoseconds' range (1678 to 2262):
    # they are not wrapped around into the 2080s.
    old = np.array(["1500-01-01", "1600-01-01"], "datetime64[D]")
    days = old.astype(np.int64)  # days since 1970-01-01
    assert gk.Field(**{k: v[:2] for k, v in components().items()},
                    times=old).times.tolist() == (days * 86400.0).tolist()
    # One attosecond apart is strictly increasing: 0 and 1e-18 seconds.
    atto = np.array([0, 1, 2, 3], "datetime64[as]")
    assert gk.Field(**components(), times=atto).times.tolist() == [
        0.0, 1e-18, 2e-18, 3e-18]
    # The same instant in every unit is the same double.
    instant = np.datetime64("2020-02-29T12:00:00")
    for unit in ("s", "ms", "us", "ns"):
        times = instant.astype(f"datetime64[{unit}]") + \
            np.arange(T) * np.timedelta64(1, "s")
        assert gk.Field(**components(), times=times).times.tolist() == [
            1582977600.0 + k for k in range(T)]
    # Months go by the calendar; a list of np.datetime64 is taken too.
    months = [np.datetime64(m) for m in ("2020-01", "2020-02", "2020-03",
                                          "2020-04")]
    assert np.diff(gk.Field(**components(), times=months).times).tolist() \
        == [31 * 86400.0, 29 * 86400.0, 31 * 86400.0]


def test_a_single_depth_is_a_2d_field_and_a_single_snapshot_steady():
    rng = np.random.default_rng(4)
    u, v, w = (rng.uniform(-1, 1, (3, 1, NY, NX)) for _ in range(3))
    times, points = [0.0, 1.0, 2.0], np.array([[1.0, 1.5], [3.0, 2.0]])
    surface = gk.Field(u, v, w, times=times, spacing=(10.0, 0.5, 0.25),
                       origin=(-5.0, 0.0, 1.0))
    plain = gk.Field(u[:, 0], v[:, 0], times=times, spacing=(0.5, 0.25),
                     origin=(0.0, 1.0))
    assert (surface.ndim, surface.shape) == (2, (NY, NX))
    assert surface.in_memory()  # numpy arrays: nothing to load
    assert surface.spacing == (0.5, 0.25) and surface.origin == (0.0, 1.0)
    for a, b in zip(surface.window(0, 3), plain.window(0, 3)):
        assert a.tobytes() == b.tobytes()
    end = gk.advect(surface, points, 0.0, 2.0, dt=0.1)
    assert end.positions.tobytes() == gk.advect(
        plain, points, 0.0, 2.0, dt=0.1).positions.tobytes()
    # A lazy series of one depth level streams window by window (each
    # snapshot read without its depth axis) to the same bits.
    da = pytest.importorskip("dask.array")
    lazy = gk.Field(*(da.from_array(c, chunks=(1, 1, NY, NX))
                      for c in (u, v, w)), times=times,
                    spacing=(10.0, 0.5, 0.25), origin=(-5.0, 0.0, 1.0))
    assert not lazy.in_memory() and lazy.ndim == 2
    for window in (2, 3):
        assert gk.advect(lazy, points, 0.0, 2.0, dt=0.1,
                         window=window).positions.tobytes() == \
            end.positions.tobytes()
    # One snapshot: steady, whatever t0 and t1 say (no time range to leave).
    single = gk.Field(u[:1, 0], v[:1, 0], times=[5.0])
    steady = gk.Field(u[0, 0], v[0, 0])
    assert single.steady and single.shape == (NY, NX)
    assert gk.advect(single, points, 0.0, 2.0, dt=0.1).positions.tobytes() \
        == gk.advect(steady, points, 0.0, 2.0, dt=0.1).positions.tobytes()
    # Both at once, without times: a steady 2-D field; and pickled whole.
    both = gk.Field(u[:1, 0][:, None], v[:1, 0][:, None], times=[5.0])
    assert both.steady and both.ndim == 2
    import pickle
    again = pickle.loads(pickle.dumps(surface))
    assert again.window(0, 3)[0].tobytes() == plain.window(0, 3)[0].tobytes()


xr = pytest.importorskip("xarray")


def dataset(a, order, times, *, lat=None, chunks=None):
    """An xarray Dataset of the components a with each variable's
    dimensions in order[name] (a permutation of time, lat, lon)."""
    canonical = ("time", "lat", "lon")
    data = {}
    for name, values in a.items():
        dims = order[name]
        data[name] = (dims, values.transpose([canonical.index(d)
                                              for d in dims]))
    coords = {"time": times}
    if lat is not None:
        coords["lat"] = lat
    ds = xr.Dataset(data, coords=coords)
    return ds.chunk(chunks) if chunks else ds


def same_field(f, g):
    """Same axes, times, storage and windows, bit for bit."""
    assert (f.ndim, f.shape, f.dtype) == (g.ndim, g.shape, g.dtype)
    assert f.times.view(np.uint64).tolist() == g.times.view(np.uint64).tolist()
    for a, b in zip(f.coords, g.coords):
        assert a.view(np.uint64).tolist() == b.view(np.uint64).tolist()
    for a, b in zip(f.window(0, T), g.window(0, T)):
        assert a.dtype == b.dtype
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("chunks", [None, {"time": 1}])
def test_from_xarray_with_permuted_dimensions_equals_the_constructor(chunks):
    a = components(dtype=np.float32)
    times = np.datetime64("2021-06-01") + np.array([0, 6, 12, 30]) * \
        np.timedelta64(1, "h")
    lat = np.linspace(40.0, 30.0, NY)  # descending, as many grids have it
    order = {"u": ("lon", "time", "lat"), "v": ("lat", "lon", "time")}
    ds = dataset(a, order, times, lat=lat, chunks=chunks)
    f = gk.Field.from_xarray(ds)
    g = gk.Field(a["u"], a["v"], times=times,
                 coords=(lat, np.arange(NX, dtype=np.float64)))
    same_field(f, g)
    assert f.in_memory() is False
    # A window comes out in (time, lat, lon) order.
    assert np.array_equal(f.window(1, 3)[1], a["v"][1:3])


def test_from_xarray_finds_3d_dimensions_by_name():
    a = steady_3d()
    ds = xr.Dataset({n: (("x", "depth", "y"), v.transpose(2, 0, 1))
                     for n, v in a.items()},
                    coords={"depth": [0.0, 10.0, 50.0]})
    f = gk.Field.from_xarray(ds, w="w")
    assert f.shape == (NZ, NY, NX) and f.steady
    assert f.coords[0].tolist() == [0.0, 10.0, 50.0]
    for got, want in zip(f.window(0, 1), a.values()):
        assert np.array_equal(got, want)


def xarray_cases():
    base = components()
    order = {"u": ("time", "lat", "lon"), "v": ("time", "lat", "lon")}

    def ds():
        return dataset(base, order, np.arange(T, dtype=np.float64))
    return [
        ("not a Dataset", lambda: (ds()["u"], {}), TypeError,
         "ds: expected an xarray Dataset, got DataArray"),
        ("no such variable", lambda: (ds(), {"v": "vo"}), ValueError,
         "v: ds has no variable 'vo'"),
        ("an unknown dimension", lambda: (
            ds().expand_dims(member=2).transpose("member", ...), {}),
         ValueError, "u: dimension 'member' is none of"),
        ("two x dimensions", lambda: (
            ds().rename({"lat": "x", "lon": "longitude"}), {}), ValueError,
         "u: dimensions 'x' and 'longitude' are both x"),
        ("dimensions that differ", lambda: (
            ds().assign(v=ds()["v"].isel(time=0, drop=True)), {}),
         ValueError, "v: expected the dimensions of u"),
        ("time values strings", lambda: (
            ds().assign_coords(time=["a", "b", "c", "d"]), {}), TypeError,
         "times: expected numbers or datetime64"),
        ("time decreasing", lambda: (
            ds().assign_coords(time=[3.0, 2.0, 1.0, 0.0]), {}), ValueError,
         "times: expected strictly increasing"),
        ("lat not monotone", lambda: (
            ds().assign_coords(lat=[0.0, 1.0, 0.5, 2.0, 3.0]), {}),
         ValueError, r"coords\[0\] \(y\): expected strictly"),
        ("w on a 2-D dataset", lambda: (ds(), {"w": "u"}), ValueError,
         "w: a 2-D field .* takes no w"),
        ("u a list of names", lambda: (ds(), {"u": ["u"]}), TypeError,
         "u: expected the name of a variable of ds \\(a string\\), got "
         "list"),
        ("2-D lat and lon of a curvilinear grid, all at one place",
         lambda: (
            ds().rename({"lat": "y", "lon": "x"}).assign_coords(
                lat=(("y", "x"), np.zeros((NY, NX))),
                lon=(("y", "x"), np.zeros((NY, NX)))), {}), ValueError,
         "coords: cell \\(0, 0\\) of the curvilinear grid is flat"),
    ]


@pytest.mark.parametrize("build,exception,message",
                         [c[1:] for c in xarray_cases()],
                         ids=[c[0] for c in xarray_cases()])
def test_from_xarray_refuses_bad_input_naming_it(build, exception, message):
    ds, names = build()
    with pytest.raises(exception, match=message):
        gk.Field.from_xarray(ds, **names)


def test_the_package_imports_and_builds_fields_without_xarray():
    code = ("import sys; sys.modules['xarray'] = None\n"
            "import numpy as np, gridkernels as gk\n"
            "f = gk.Field(np.zeros((2, 2)), np.zeros((2, 2)))\n"
            "try:\n"
            "    gk.Field.from_xarray(None)\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, env=child_environment(), timeout=60)
    assert done.returncode == 0, done.stderr
    assert "needs xarray" in done.stdout


def test_from_xarray_takes_a_single_depth_and_a_single_snapshot():
    a = components(ndim=3, times=True)
    ds = xr.Dataset({n: (("time", "depth", "lat", "lon"), v[:1, :1])
                     for n, v in a.items()},
                    coords={"time": np.array(["2021-06-01"], "datetime64[ns]"),
                            "depth": [0.5], "lat": np.linspace(0, 1, NY)})
    f = gk.Field.from_xarray(ds, w="w")
    assert f.steady and f.ndim == 2 and f.shape == (NY, NX)
    assert f.coords[0].tolist() == np.linspace(0, 1, NY).tolist()
    assert f.window(0, 1)[0].tobytes() == a["u"][0, 0].tobytes()
    # ds.time[0], a 0-d DataArray, is a start time as its value is.
    assert gk.Field.from_xarray(ds.isel(depth=0)).steady

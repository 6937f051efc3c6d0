"""C-grid velocities: gk.Field(grid="C", convention=...) in NEMO's and
MITgcm's index conventions; Stommel's closed-basin gyre kept inside its
basin with the error falling at second order; a jet round the globe on
faces; the same bits on every thread count and window; from_xarray's
recognition of xgcm / COMODO, MITgcm and SGRID staggering; every bad
argument refused naming it."""

import pickle

import numpy as np
import pytest
import xarray as xr

import gridkernels as gk


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


EPS = 0.05
_R = np.sqrt(1 + (2 * np.pi * EPS) ** 2)
A, B = (-1 + _R) / (2 * EPS), (-1 - _R) / (2 * EPS)
P = (1 - np.exp(B)) / (np.exp(A) - np.exp(B))


def psi(y, x):
    """Stommel's gyre in the unit basin: zero on every wall."""
    return np.sin(np.pi * y) * (P * np.exp(A * x) + (1 - P) * np.exp(B * x)
                                - 1)


def stommel_faces(n, convention="mitgcm"):
    """u on the x faces, v on the y faces of n x n cells, as the
    differences of psi at the corners (MITgcm's arrays: u[j, i] the west
    face of cell (j, i); NEMO's: the east face, one row on)."""
    h = 1.0 / n
    c = np.arange(n + 1) * h
    corners = psi(c[:, None], c[None, :])
    u = np.full((n + 1, n + 1), np.nan)
    v = np.full((n + 1, n + 1), np.nan)
    u[:n, :] = -(corners[1:, :] - corners[:-1, :]) / h
    v[:, :n] = (corners[:, 1:] - corners[:, :-1]) / h
    if convention == "nemo":
        u, v = np.roll(u, 1, axis=0), np.roll(v, 1, axis=1)
    return u, v, h


SEEDS = np.array([[0.5, 0.3], [0.5, 0.1], [0.3, 0.05], [0.8, 0.5],
                  [0.2, 0.02], [0.97, 0.01]])


def test_stommel_gyre_stays_in_its_basin_at_second_order():
    errors = []
    for n in (16, 32, 64):
        u, v, h = stommel_faces(n)
        field = gk.Field(u, v, spacing=h, grid="C", convention="mitgcm")
        lines = gk.pathlines(field, SEEDS, 0.0, 4.0, method="rk4", dt=1e-3)
        assert set(lines.reasons) == {"reached_t1"}
        pts = lines.points
        assert ((pts > 0) & (pts < 1)).all(), f"n {n}: a particle left"
        start = np.repeat(psi(SEEDS[:, 0], SEEDS[:, 1]),
                          np.diff(lines.offsets))
        errors.append(np.abs(psi(pts[:, 0], pts[:, 1]) - start).max())
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    assert (ratios > 3.5).all(), (errors, ratios)
    # NEMO's arrays of the same faces give the same bits.
    u, v, h = stommel_faces(32, "nemo")
    nemo = gk.Field(u, v, spacing=h, grid="C", convention="nemo")
    u, v, h = stommel_faces(32)
    mitgcm = gk.Field(u, v, spacing=h, grid="C", convention="mitgcm")
    a = gk.advect(nemo, SEEDS, 0.0, 2.0, method="rk45", dt=1e-3)
    b = gk.advect(mitgcm, SEEDS, 0.0, 2.0, method="rk45", dt=1e-3)
    assert bits(a.positions).tolist() == bits(b.positions).tolist()


def test_a_jet_on_faces_goes_round_the_globe_to_the_analytic_end():
    # u on the x faces at the rows' centre latitudes: the metric takes the
    # cosine there, so on a row's centre the rate is constant and exact.
    lat = np.arange(-80.0, 80.1, 2.5)
    lon = np.arange(0.0, 360.0, 2.5)
    centres = (lat[:-1] + lat[1:]) * 0.5
    speed = 30.0 * np.exp(-centres ** 2 / 400.0)
    u = np.zeros((lat.size, lon.size))
    u[1:, :] = speed[:, None]                    # NEMO: row j + 1 is cell j
    field = gk.Field(u, np.zeros_like(u), coords=(lat, lon), grid="C",
                     convention="nemo", mesh="spherical", periodic="x")
    assert "C-grid" in repr(field)
    rows = [31, 33, 36]
    seeds = np.column_stack([centres[rows], np.full(3, 350.0)])
    T = 50 * 86400.0
    out = gk.advect(field, seeds, 0.0, T, method="rk4", dt=3600.0)
    rate = np.degrees(speed[rows] / (6371000.0 * np.cos(
        np.radians(centres[rows]))))
    assert (rate * T / 360 > 2).all()
    exact = np.mod(350.0 + rate * T, 360.0)
    assert np.abs(out.positions[:, 1] - exact).max() < 1e-6
    assert (out.positions[:, 0] == seeds[:, 0]).all()


def series():
    rng = np.random.default_rng(5)
    times = np.arange(6) * 0.5
    shape = (6, 5, 12, 14)
    u = 0.5 + 0.2 * rng.standard_normal(shape)
    v = 0.3 * rng.standard_normal(shape)
    w = 0.2 * rng.standard_normal(shape)
    z = np.array([0.0, 2.0, 5.0, 9.0, 14.0])
    return gk.Field(u, v, w, times=times, coords=(z, np.arange(12.0),
                                                  np.arange(14.0) * 0.5),
                    grid="C", convention="nemo", z_positive="down",
                    boundary="free_slip")


def test_threads_and_windows_give_the_same_bits():
    field = series()
    rng = np.random.default_rng(9)
    seeds = np.column_stack([rng.uniform(0, 14, 300), rng.uniform(0, 11, 300),
                             rng.uniform(0, 6.5, 300)])
    whole = gk.advect(field, seeds, 0.0, 2.5, method="rk4", dt=0.01)
    assert (whole.reasons == "reached_t1").mean() > 0.3
    for window, workers in ((2, 1), (3, 4), (None, 3)):
        got = gk.advect(field, seeds, 0.0, 2.5, method="rk4", dt=0.01,
                        window=window, workers=workers)
        assert bits(got.positions).tolist() == bits(whole.positions).tolist()
        assert got.reasons.tolist() == whole.reasons.tolist()
    again = pickle.loads(pickle.dumps(field))
    assert again.grid == "C" and again.upper_faces == ("y", "x")
    got = gk.advect(again, seeds, 0.0, 2.5, method="rk4", dt=0.01)
    assert bits(got.positions).tolist() == bits(whole.positions).tolist()


# --- from_xarray --------------------------------------------------------------

N = 12


def faces():
    u, v, h = stommel_faces(N)
    return u, v, np.arange(N + 1) * h


def xgcm_dataset(shift):
    """xgcm / COMODO: centres x_c, y_c and faces x_g, y_g whose
    c_grid_axis_shift says their side (-0.5 MITgcm's, +0.5 NEMO's)."""
    u, v, c = faces()
    if shift > 0:
        u, v = np.roll(u, 1, axis=0), np.roll(v, 1, axis=1)
    axis = lambda a, s: {"axis": a, "c_grid_axis_shift": s}
    return xr.Dataset(
        {"u": (("y_c", "x_g"), u), "v": (("y_g", "x_c"), v)},
        coords={"x_g": ("x_g", c, axis("X", shift)),
                "y_g": ("y_g", c, axis("Y", shift)),
                "x_c": ("x_c", c + shift / N, {"axis": "X"}),
                "y_c": ("y_c", c + shift / N, {"axis": "Y"})})


def mitgcm_dataset():
    u, v, c = faces()
    return xr.Dataset({"u": (("j", "i_g"), u), "v": (("j_g", "i"), v)},
                      coords={"i_g": ("i_g", c), "j_g": ("j_g", c)})


def sgrid_dataset(padding="both"):
    """ROMS's layout: psi nodes, rho centres padded on both sides, u on
    (eta_u, xi_u) and v on (eta_v, xi_v)."""
    u, v, c = faces()
    centres = N + {"none": 0, "high": 1, "both": 2}[padding]
    u = np.vstack([u[:N], np.full((2, N + 1), np.nan)])[:centres]
    v = np.hstack([v[:, :N], np.full((N + 1, 2), np.nan)])[:, :centres]
    if padding == "both":  # the extra centre comes first
        u, v = np.roll(u, 1, axis=0), np.roll(v, 1, axis=1)
    topology = xr.DataArray(0, attrs={
        "cf_role": "grid_topology", "topology_dimension": 2,
        "node_dimensions": "xi_psi eta_psi",
        "face_dimensions": f"xi_rho: xi_psi (padding: {padding}) "
                           f"eta_rho: eta_psi (padding: {padding})",
        "edge1_dimensions": f"xi_u: xi_psi eta_u: eta_psi (padding: {padding})",
        "edge2_dimensions": f"xi_v: xi_psi (padding: {padding}) eta_v: eta_psi"})
    return xr.Dataset({"u": (("eta_u", "xi_u"), u), "v": (("eta_v", "xi_v"), v),
                       "grid": topology},
                      coords={"xi_psi": ("xi_psi", c), "eta_psi": ("eta_psi", c)})


@pytest.mark.parametrize("make", [lambda: xgcm_dataset(-0.5),
                                  lambda: xgcm_dataset(0.5), mitgcm_dataset,
                                  sgrid_dataset, lambda: sgrid_dataset("high")],
                         ids=["xgcm-left", "xgcm-right", "mitgcm-names",
                              "sgrid-both", "sgrid-high"])
def test_from_xarray_recognises_staggering(make):
    u, v, c = faces()
    want = gk.advect(gk.Field(u, v, coords=(c, c), grid="C",
                              convention="mitgcm"),
                     SEEDS, 0.0, 1.0, method="rk4", dt=1e-3)
    field = gk.Field.from_xarray(make())
    assert field.grid == "C" and field.shape == (N + 1, N + 1)
    got = gk.advect(field, SEEDS, 0.0, 1.0, method="rk4", dt=1e-3)
    assert bits(got.positions).tolist() == bits(want.positions).tolist()
    assert set(got.reasons) == {"reached_t1"}


def test_from_xarray_refuses_staggering_it_does_not_take():
    ds = xgcm_dataset(-0.5)
    wrong = ds.assign(v=(("y_c", "x_g"), ds.u.values))
    with pytest.raises(ValueError, match=r"^v: on a C-grid it lies on the y "
                       "faces, with dimensions \\['y_g', 'x_c'\\]"):
        gk.Field.from_xarray(wrong)
    lone = ds.copy()
    lone.x_g.attrs.pop("axis")
    with pytest.raises(ValueError, match=r"^coords \(x_g\): a staggered "
                       "dimension .* needs its axis attribute"):
        gk.Field.from_xarray(lone)
    odd = ds.copy()
    odd.x_g.attrs["c_grid_axis_shift"] = 0.25
    with pytest.raises(ValueError, match=r"^coords \(x_g\): c_grid_axis_shift "
                       "must be -0.5 or 0.5"):
        gk.Field.from_xarray(odd)
    with pytest.raises(ValueError, match="^ds: SGRID face_dimensions 'xi_rho':"
                       " padding 'none'"):
        gk.Field.from_xarray(sgrid_dataset("none"))
    short = sgrid_dataset().isel(eta_u=slice(0, N))
    with pytest.raises(ValueError, match="^u: dimension 'eta_u' has 12 "
                       "centres for 13 faces along y; this layout needs 14"):
        gk.Field.from_xarray(short)


def test_bad_c_grid_arguments_are_refused_naming_them():
    u, v, h = stommel_faces(8)
    cases = [
        (dict(grid="B"), ValueError, "^grid: expected 'A'"),
        (dict(grid="C"), ValueError, "^convention: a C-grid needs"),
        (dict(grid="C", convention="roms"), ValueError,
         "^convention: expected 'nemo', 'mitgcm'"),
        (dict(grid="C", convention={"x": "left"}), ValueError,
         "^convention: give the side of every axis, y missing"),
        (dict(grid="C", convention={"x": "left", "y": "up"}), ValueError,
         "^convention: axis 'y' takes 'left' or 'right'"),
        (dict(grid="C", convention={"x": "left", "q": "left"}), ValueError,
         "^convention: 'q' is not an axis"),
        (dict(grid="C", convention=3), TypeError, "^convention: expected"),
        (dict(convention="nemo"), ValueError,
         "^convention: only a C-grid"),
        (dict(grid="C", convention="nemo", land=np.zeros(u.shape, bool)),
         ValueError, "^land: a C-grid takes land as NaN faces"),
    ]
    for kwargs, error, match in cases:
        with pytest.raises(error, match=match):
            gk.Field(u, v, spacing=h, **kwargs)
    with pytest.raises(ValueError, match="^v: expected the shape of u"):
        gk.Field(u, v[:, :-1], spacing=h, grid="C", convention="nemo")


def turned(y, x, angle):
    return (x * np.sin(angle) + y * np.cos(angle),
            x * np.cos(angle) - y * np.sin(angle))


def test_a_curvilinear_c_grid_is_its_rectilinear_copy_turned():
    # Stommel's faces on uneven axes, and the same faces on a turned copy
    # of the nodes given as 2-D coordinates, along the grid lines.
    n = 20
    s = np.arange(n + 1) / n
    ys, xs = s + 0.25 * np.sin(np.pi * s) / np.pi, s - 0.3 * np.sin(np.pi * s) / np.pi
    corners = psi(ys[:, None], xs[None, :])
    u = np.full((n + 1, n + 1), np.nan)
    v = np.full((n + 1, n + 1), np.nan)
    u[:n, :] = -(corners[1:, :] - corners[:-1, :]) / np.diff(ys)[:, None]
    v[:, :n] = (corners[:, 1:] - corners[:, :-1]) / np.diff(xs)[None, :]
    straight = gk.Field(u, v, coords=(ys, xs), grid="C", convention="mitgcm")
    angle = 0.61
    y2, x2 = turned(ys[:, None] + 0 * xs, xs[None, :] + 0 * ys[:, None], angle)
    copy = gk.Field(u, v, coords=(y2, x2), grid="C", convention="mitgcm",
                    velocity="grid")
    assert "curvilinear" in repr(copy) and "C-grid" in repr(copy)
    want = gk.advect(straight, SEEDS, 0.0, 2.0, method="rk4", dt=2e-3)
    got = gk.advect(copy, np.column_stack(turned(SEEDS[:, 0], SEEDS[:, 1],
                                                 angle)),
                    0.0, 2.0, method="rk4", dt=2e-3)
    assert set(want.reasons) == {"reached_t1"}
    assert got.reasons.tolist() == want.reasons.tolist()
    back = np.column_stack(turned(got.positions[:, 0], got.positions[:, 1],
                                  -angle))
    assert np.abs(back - want.positions).max() < 1e-9
    with pytest.raises(ValueError, match="^velocity: a C-grid's faces on a "
                       "curvilinear grid carry the velocity across them"):
        gk.Field(u, v, coords=(y2, x2), grid="C", convention="mitgcm")
    z = np.arange(3.0)
    deep = np.zeros((3,) + u.shape)
    with pytest.raises(ValueError, match="^grid: a C-grid on a curvilinear "
                       "grid is 2-D only"):
        gk.Field(deep, deep, deep, coords=(z, y2, x2), grid="C",
                 convention="mitgcm", velocity="grid")


def test_flow_maps_and_ftle_of_a_c_grid():
    u, v, h = stommel_faces(32)
    field = gk.Field(u, v, spacing=h, grid="C", convention="mitgcm")
    grid = (np.linspace(0.1, 0.9, 9),) * 2
    fm = gk.flow_map(field, 0.0, T=1.0, grid=grid, dt=1e-3)
    yy, xx = np.meshgrid(*grid, indexing="ij")
    ends = gk.advect(field, np.column_stack([yy.ravel(), xx.ravel()]), 0.0,
                     1.0, method="rk4", dt=1e-3)
    assert bits(fm.positions.reshape(-1, 2)).tolist() == \
        bits(ends.positions).tolist()
    sigma = gk.ftle(field, 0.0, T=1.0, grid=grid, dt=1e-3)
    assert np.isfinite(sigma).all() and sigma.max() > 0.5


def test_a_periodic_curvilinear_c_grid_crosses_the_seam_as_its_axes():
    # A global latitude-longitude C-grid (NEMO), and the same nodes given
    # as 2-D coordinates with periodic x: the same paths round the globe.
    lat = np.arange(-60.0, 60.1, 5.0)
    lon = np.arange(0.0, 360.0, 5.0)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    u = 15.0 + 5.0 * np.cos(np.radians(la + 2 * lo))
    v = 2.0 * np.sin(np.radians(lo)) * np.cos(np.radians(la))
    axes = gk.Field(u, v, coords=(lat, lon), mesh="spherical", periodic="x",
                    grid="C", convention="nemo")
    nodes = gk.Field(u, v, coords=(la, lo), mesh="spherical", periodic="x",
                     velocity="grid", grid="C", convention="nemo")
    seeds = np.column_stack([np.linspace(-40, 40, 9), np.full(9, 350.0)])
    want = gk.advect(axes, seeds, 0.0, 40 * 86400.0, method="rk4",
                     dt=3 * 3600.0)
    got = gk.advect(nodes, seeds, 0.0, 40 * 86400.0, method="rk4",
                    dt=3 * 3600.0)
    assert set(want.reasons) == {"reached_t1"}
    assert got.reasons.tolist() == want.reasons.tolist()
    assert (want.positions[:, 1] < 350.0).all()  # across the seam
    assert np.abs(got.positions - want.positions).max() < 1e-8

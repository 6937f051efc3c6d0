"""Curvilinear grids: the 2-D node coordinates of a Field's (y, x) grid
(coords=(lat2d, lon2d), or (z, y2d, x2d) in 3-D), checked as the library
checks them (finite, every cell strictly convex and turning the same way,
no corner nearly flat), the frame of the velocity components, and how
from_xarray finds 2-D latitude and longitude."""

import numpy as np

from . import _capi as capi, _checks

# The frames of the velocity components by name, with the library's code.
VELOCITY_FRAMES = {"axes": capi.FT_FRAME_AXES, "grid": capi.FT_FRAME_GRID}


def given(coords, ndim):
    """Whether coords give the y and x nodes as 2-D arrays."""
    if not isinstance(coords, (tuple, list)) or len(coords) != ndim:
        return False
    return any(np.ndim(c) == 2 for c in coords[-2:])


def split(coords, spatial):
    """(coords with index axes for y and x, (y2d, x2d)): the 1-D z axis
    as given, y and x as node indices 0 .. n-1 (the library's index axes),
    and the nodes as new read-only C-ordered float64 arrays of shape
    (ny, nx), finite (the Field checks its cells once it knows the
    period)."""
    ndim = len(spatial)
    names = ("y", "x")
    shape = tuple(spatial[-2:])
    nodes = []
    for k, c in enumerate(coords[-2:]):
        name = f"coords[{ndim - 2 + k}] ({names[k]})"
        a = _checks.reals(name, c)
        if a.shape != shape:
            raise ValueError(f"{name}: a curvilinear grid's {names[k]} "
                             f"nodes have the grid's (y, x) shape {shape}, "
                             f"got shape {a.shape}")
        if not np.isfinite(a).all():
            i, j = np.argwhere(~np.isfinite(a))[0]
            raise ValueError(f"{name}: expected finite coordinates, node "
                             f"({i}, {j}) is {a[i, j]!r}")
        a = np.ascontiguousarray(a, dtype=np.float64).copy()
        a.flags.writeable = False
        nodes.append(a)
    index = tuple(_index_axis(n) for n in shape)
    return tuple(coords[:-2]) + index, tuple(nodes)


def _index_axis(n):
    a = np.arange(n, dtype=np.float64)
    a.flags.writeable = False
    return a


def check_cells(y, x, period=None):
    """Every cell strictly convex and turning the way of cell (0, 0), no
    corner nearly flat, in the library's arithmetic: at each corner b of
    the path (i,j) -> (i,j+1) -> (i+1,j+1) -> (i+1,j), a -> b -> c,
    turn * s > 2^-30 * |ab|_1 * |bc|_1. With x periodic (period: its
    period), the cells of the seam too (column 0 again, a period on), and
    every cell narrower in x than a quarter period."""
    if period is not None:
        y = np.concatenate([y, y[:, :1]], axis=1)
        x = np.concatenate([x, x[:, :1] + period], axis=1)
        lo = np.minimum.reduce([x[:-1, :-1], x[:-1, 1:], x[1:, 1:], x[1:, :-1]])
        hi = np.maximum.reduce([x[:-1, :-1], x[:-1, 1:], x[1:, 1:], x[1:, :-1]])
        wide = ~(hi - lo < 0.25 * period)
        if wide.any():
            i, j = np.argwhere(wide)[0]
            raise ValueError(
                f"period: cell ({i}, {j}) of the periodic curvilinear grid "
                f"spans {hi[i, j] - lo[i, j]:g} in x, a quarter period or "
                f"more (period {period:g}): the nodes' x must go round once "
                "per row, column 0 following column nx-1 a period on")
    cy = (y[:-1, :-1], y[:-1, 1:], y[1:, 1:], y[1:, :-1])
    cx = (x[:-1, :-1], x[:-1, 1:], x[1:, 1:], x[1:, :-1])
    first = ((x[0, 1] - x[0, 0]) * (y[1, 0] - y[0, 0])
             - (y[0, 1] - y[0, 0]) * (x[1, 0] - x[0, 0]))
    if not first != 0:
        raise ValueError("coords: cell (0, 0) of the curvilinear grid is "
                         "flat (its first row and column are parallel)")
    sign = 1.0 if first > 0 else -1.0
    bad = np.zeros(cy[0].shape, dtype=bool)
    with np.errstate(over="ignore", invalid="ignore"):
        for k in range(4):
            a, b, c = k, (k + 1) % 4, (k + 2) % 4
            e1y, e1x = cy[b] - cy[a], cx[b] - cx[a]
            e2y, e2x = cy[c] - cy[b], cx[c] - cx[b]
            turn = (e1x * e2y - e1y * e2x) * sign
            n1 = np.abs(e1x) + np.abs(e1y)
            n2 = np.abs(e2x) + np.abs(e2y)
            bad |= ~(turn > 2.0 ** -30 * (n1 * n2))
    if bad.any():
        i, j = np.argwhere(bad)[0]
        raise ValueError(
            f"coords: cell ({i}, {j}) of the curvilinear grid (nodes "
            f"({i}, {j}) to ({i + 1}, {j + 1})) is folded, not convex, "
            "nearly flat at a corner, or turns the other way from cell "
            "(0, 0)")


def velocity_of(velocity, curvilinear, boundary):
    """'axes' (u, v along x and y: east and north) or 'grid' (along the
    grid lines, curvilinear grids only)."""
    _checks.choice("velocity", velocity, VELOCITY_FRAMES)
    if velocity == "grid" and not curvilinear:
        raise ValueError("velocity: components along the grid lines "
                         "('grid') need a curvilinear grid (2-D y and x "
                         "coords)")
    if curvilinear and boundary == "free_slip" and velocity != "grid":
        raise ValueError("boundary: free_slip on a curvilinear grid takes "
                         "the components along the grid lines: give "
                         "velocity='grid' (u, v along the grid's x and y "
                         "lines)")
    return velocity


def refuse_periodic(periodic, nodes):
    if nodes is not None and "y" in periodic:
        raise ValueError("periodic: a curvilinear grid's y axis cannot be "
                         "periodic (x and z can)")


def periods(period, periodic, names, mesh):
    """The periods of a curvilinear field's axes in position order: x's
    as given (a spherical longitude's default 360), z's likewise (it is an
    axis of its own: given), None elsewhere."""
    if period is not None and not periodic:
        raise ValueError("period: no axis is periodic (give periodic=)")
    given = dict(period) if isinstance(period, dict) else (
        {} if period is None else {name: period for name in periodic})
    for name in given:
        if name not in periodic:
            raise ValueError(f"period: axis {name!r} is not periodic")
    result = []
    for name in names:
        if name not in periodic:
            result.append(None)
            continue
        value = given.get(name)
        if value is None and mesh == "spherical" and name == "x":
            value = 360.0
        if value is None:
            raise ValueError(f"period: periodic axis {name!r} of a "
                             f"curvilinear grid needs its period "
                             f"(period={{{name!r}: ...}})")
        if isinstance(value, bool) or not isinstance(
                value, (int, float, np.integer, np.floating)):
            raise TypeError(f"period: expected a number for axis {name!r}, "
                            f"got {type(value).__name__}")
        value = float(value)
        if not (np.isfinite(value) and value > 0 and np.isfinite(1.0 / value)):
            raise ValueError(f"period: expected a finite period > 0 for axis "
                             f"{name!r}, got {value!r}")
        result.append(value)
    return tuple(result)


def goes_round(lon):
    """Whether every row of 2-D longitudes in degrees goes round the globe
    once: its last node one step short of 360 from its first."""
    lon = np.asarray(lon, dtype=np.float64)
    if lon.ndim != 2 or lon.shape[1] < 3:
        return False
    steps = np.diff(lon, axis=1)
    span = lon[:, -1] - lon[:, 0] + np.median(steps, axis=1)
    return bool(np.all(np.abs(span - 360.0) < 1e-6 * 360.0))


def bounds(nodes):
    return tuple((float(np.min(a)), float(np.max(a))) for a in nodes)


def check_again(nodes, shape, period=None):
    """The nodes of a built Field, checked again as its constructor did."""
    if nodes is None:
        return
    if type(nodes) is not tuple or len(nodes) != 2:
        raise ValueError("its curvilinear nodes are not two arrays")
    for a in nodes:
        _checks.array("coords", a, np.float64, shape=tuple(shape[-2:]))
        if not a.flags.c_contiguous or not np.isfinite(a).all():
            raise ValueError("its curvilinear nodes are not finite "
                             "C-ordered arrays")
    check_cells(*nodes, period=period)


# --- from_xarray -----------------------------------------------------------

LATITUDE_NAMES = ("lat", "latitude", "nav_lat", "lat_rho", "yc", "geolat")
LONGITUDE_NAMES = ("lon", "longitude", "nav_lon", "lon_rho", "xc", "geolon")


def _is(c, names, standard, units):
    attrs = c.attrs
    return (str(c.name).lower() in names
            or str(attrs.get("standard_name", "")).lower() == standard
            or str(attrs.get("units", "")).strip().lower() in units)


def find_in_xarray(ds, variable, roles, latitude_units, longitude_units):
    """(lat2d, lon2d) as DataArrays of dims (y, x) where the variable
    names 2-D latitude and longitude (its CF `coordinates` attribute, or
    its own 2-D coordinates), else None."""
    y, x = roles["y"], roles["x"]
    names = str(variable.attrs.get("coordinates", "")).split()
    names += [n for n in variable.coords if n not in names]
    lat = lon = None
    for name in names:
        if name not in ds.variables:
            raise ValueError(f"u: its coordinates attribute names {name!r}, "
                             "which ds does not hold")
        c = ds[name]
        if c.ndim < 2:
            continue
        if set(c.dims) != {y, x}:
            raise ValueError(
                f"u: coordinate {name!r} has dimensions {list(c.dims)}; a "
                f"curvilinear grid's latitude and longitude lie on the "
                f"grid's (y, x) dimensions ({y!r}, {x!r})")
        if lat is None and _is(c, LATITUDE_NAMES, "latitude", latitude_units):
            lat = c.transpose(y, x)
        elif lon is None and _is(c, LONGITUDE_NAMES, "longitude",
                                 longitude_units):
            lon = c.transpose(y, x)
    if lat is None and lon is None:
        return None
    if lat is None or lon is None:
        found = "latitude" if lon is None else "longitude"
        raise ValueError(f"u: names a 2-D {found} but no 2-D "
                         f"{'longitude' if lon is None else 'latitude'}: a "
                         "curvilinear grid needs both")
    return lat, lon


def degrees(lat, lon, latitude_units, longitude_units):
    """Whether 2-D latitude and longitude say they are in degrees."""
    unit = lambda c: str(c.attrs.get("units", "")).strip().lower()
    return unit(lat) in latitude_units and unit(lon) in longitude_units

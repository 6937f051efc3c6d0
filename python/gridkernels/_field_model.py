"""What a Field's coordinates mean beyond flat axes: degrees on a sphere
(mesh="spherical": y and x latitude and longitude in degrees, u and v in
metres per time unit) and periodic axes, checked once when the Field is
built; and how from_xarray recognises them from CF metadata."""

import math

import numpy as np

from . import _capi as capi, _checks

# The field model's choices by name, each with the library's code.
MESHES = {"flat": capi.FT_MESH_FLAT, "spherical": capi.FT_MESH_SPHERICAL}
BOUNDARIES = {"stop": capi.FT_BOUNDARY_STOP,
              "free_slip": capi.FT_BOUNDARY_FREE_SLIP,
              "no_slip": capi.FT_BOUNDARY_NO_SLIP}
# z_positive "down": z is depth, and w (positive up) is negated.
VERTICALS = {"up": capi.FT_W_ALONG_Z, "down": capi.FT_W_UP}
EARTH_RADIUS = 6371000.0  # metres, the library's FT_EARTH_RADIUS
FULL_TURN = 360.0

# CF units of latitude and longitude, and of velocities in metres per second.
LATITUDE_UNITS = ("degrees_north", "degree_north", "degree_n", "degrees_n")
LONGITUDE_UNITS = ("degrees_east", "degree_east", "degree_e", "degrees_e")
METRES_PER_SECOND = ("m s-1", "m/s", "m s**-1", "meters per second",
                     "metres per second", "m.s-1", "meter second-1",
                     "metre second-1", "m sec-1")


def mesh_of(mesh):
    return _checks.choice("mesh", mesh, MESHES)


def radius_of(earth_radius, mesh):
    """The sphere's radius in metres (spherical) or None (flat)."""
    if mesh == "flat":
        if earth_radius is not None:
            raise ValueError("earth_radius: only a spherical mesh has a "
                             "radius (give mesh='spherical')")
        return None
    if earth_radius is None:
        return EARTH_RADIUS
    if isinstance(earth_radius, bool) or not isinstance(
            earth_radius, (int, float, np.integer, np.floating)):
        raise TypeError(f"earth_radius: expected a number of metres, got "
                        f"{type(earth_radius).__name__}")
    r = float(earth_radius)
    if not (math.isfinite(r) and r > 0):
        raise ValueError(f"earth_radius: expected a finite number of "
                         f"metres > 0, got {earth_radius!r}")
    return r


def periodic_axes(periodic, names):
    """The periodic axis names in position order: periodic is None, one
    name ("x"), a string of names ("zyx") or a sequence of names."""
    if periodic is None:
        return ()
    if isinstance(periodic, str):
        given = list(periodic)
    elif isinstance(periodic, (tuple, list)) and all(
            isinstance(p, str) for p in periodic):
        given = list(periodic)
    else:
        raise TypeError(f"periodic: expected axis names among "
                        f"{', '.join(names)} (a string such as 'x' or a "
                        f"tuple), got {periodic!r}")
    for p in given:
        if p not in names:
            raise ValueError(f"periodic: {p!r} is not an axis of this field "
                             f"(its axes are {', '.join(names)})")
        if given.count(p) > 1:
            raise ValueError(f"periodic: axis {p!r} named twice")
    return tuple(n for n in names if n in given)


def periods(period, periodic, names, coords, spacing, mesh):
    """The period of every axis in position order (None where the axis is
    not periodic). period: None, a number (every periodic axis) or a dict
    {axis name: number}. A uniform axis' period is n * spacing; a
    coordinate axis needs one, but a spherical longitude's is 360."""
    if period is not None and not periodic:
        raise ValueError("period: no axis is periodic (give periodic=)")
    if isinstance(period, dict):
        for name in period:
            if name not in periodic:
                raise ValueError(f"period: axis {name!r} is not periodic")
        given = dict(period)
    elif period is None:
        given = {}
    else:
        given = {name: period for name in periodic}
    result = []
    for d, name in enumerate(names):
        if name not in periodic:
            result.append(None)
            continue
        c = coords[d]
        label = f"periodic ({name})"
        if not c[-1] > c[0]:
            raise ValueError(f"{label}: a periodic axis must ascend, its "
                             f"coordinates run from {c[0]:g} to {c[-1]:g}")
        value = given.get(name)
        if value is not None:
            if isinstance(value, bool) or not isinstance(
                    value, (int, float, np.integer, np.floating)):
                raise TypeError(f"period: expected a number for axis "
                                f"{name!r}, got {type(value).__name__}")
            value = float(value)
        if spacing is not None:
            own = float(c.size) * spacing[d]
            if value is not None and value != own:
                raise ValueError(
                    f"period: a uniform axis' period is its {c.size} nodes "
                    f"times its spacing, {own!r}, got {value!r} for axis "
                    f"{name!r}")
            result.append(own)
            continue
        if value is None:
            if mesh == "spherical" and name == "x":
                value = FULL_TURN
            else:
                raise ValueError(f"period: periodic axis {name!r} has "
                                 "coordinates; give its period "
                                 f"(period={{{name!r}: ...}})")
        span = float(c[-1] - c[0])
        if not (math.isfinite(value) and value > span):
            raise ValueError(f"period: expected a finite period above the "
                             f"axis' span {span!r} for axis {name!r}, got "
                             f"{value!r}")
        result.append(value)
    return tuple(result)


def boundary_of(boundary):
    return _checks.choice("boundary", boundary, BOUNDARIES)


def land_of(land, shape):
    """A land mask as a read-only C-ordered uint8 array of the grid's
    shape (nonzero on land), or None."""
    if land is None:
        return None
    if not isinstance(land, np.ndarray):
        raise TypeError(f"land: expected a numpy array of the grid's shape "
                        f"{shape}, got {type(land).__name__}")
    if land.shape != tuple(shape):
        raise ValueError(f"land: expected the grid's shape {tuple(shape)}, "
                         f"got {land.shape}")
    if land.dtype.kind not in "biu":
        raise TypeError(f"land: expected booleans or integers, got dtype "
                        f"{land.dtype}")
    mask = np.ascontiguousarray(land != 0).view(np.uint8)
    mask.flags.writeable = False
    return mask


def z_positive_of(z_positive, ndim):
    """'up' (w moves z as it is) or 'down' (z is depth and w, positive
    up, is negated); 2-D fields take only 'up'."""
    _checks.choice("z_positive", z_positive, VERTICALS)
    if z_positive == "down" and ndim != 3:
        raise ValueError("z_positive: a 2-D field has no z axis")
    return z_positive


def cf_positive(ds, roles):
    """The vertical coordinate's CF `positive` attribute ('up' or 'down'),
    'up' when it has none."""
    z = roles.get("z")
    if z is None or z not in ds.coords:
        return "up"
    value = str(ds.coords[z].attrs.get("positive", "up")).strip().lower()
    if value not in ("up", "down"):
        raise ValueError(f"coords ({z}): its positive attribute is "
                         f"{value!r}, neither 'up' nor 'down'")
    return value


def check_sphere(mesh, periodic, coords, ndim, nodes=None):
    """A spherical mesh's latitudes (a curvilinear grid's 2-D y nodes) lie
    in [-90, 90] and do not wrap."""
    if mesh != "spherical":
        return
    lat = coords[ndim - 2] if nodes is None else nodes[0]
    if "y" in periodic:
        raise ValueError("periodic: latitude (y) cannot be periodic on a "
                         "spherical mesh")
    low, high = float(np.min(lat)), float(np.max(lat))
    if not (low >= -90 and high <= 90):
        raise ValueError(f"coords: latitudes (y) of a spherical mesh lie in "
                         f"[-90, 90], got {low:g} .. {high:g}")


# --- recognising model data in xarray --------------------------------------

def refuse_unsupported(ds, argument, variable):
    """A clear error for model data the engine does not take yet: an
    unstructured mesh (UGRID)."""
    attrs = variable.attrs
    if "mesh" in attrs or attrs.get("location") in ("face", "edge", "node"):
        raise ValueError(f"{argument}: lies on an unstructured mesh (UGRID "
                         "attributes mesh/location); only grids of nodes "
                         "along (z, y, x) axes are supported")


def _units(variable):
    return str(variable.attrs.get("units", "")).strip().lower()


def detect(ds, roles, variables, x_values, mesh):
    """mesh and periodic from CF metadata, where mesh is None: latitude
    and longitude in degrees (units degrees_north and degrees_east) make a
    spherical mesh, whose velocities must then be in m s-1 when they say
    their units. On a spherical mesh a longitude whose nodes, one spacing
    apart, span 360 degrees is periodic."""
    if mesh is None:
        mesh = _recognised_mesh(ds, roles, variables)
    if mesh != "spherical":
        return mesh, None
    x = np.asarray(x_values, dtype=np.float64)
    if x.size >= 2:
        step = float(np.median(np.diff(x)))
        if step > 0 and math.isclose(float(x[-1] - x[0]) + step, FULL_TURN,
                                     rel_tol=1e-6):
            return mesh, "x"
    return mesh, None


def _recognised_mesh(ds, roles, variables):
    lat, lon = roles.get("y"), roles.get("x")
    degrees = (lat in ds.coords and lon in ds.coords
               and _units(ds.coords[lat]) in LATITUDE_UNITS
               and _units(ds.coords[lon]) in LONGITUDE_UNITS)
    if not degrees:
        return "flat"
    for argument, variable in variables.items():
        if argument == "w":
            continue
        units = _units(variable)
        if units and units not in METRES_PER_SECOND:
            raise ValueError(
                f"{argument}: on latitude and longitude in degrees the "
                f"velocities must be in m s-1, got units {units!r} (give "
                "mesh='flat' to take them as degrees per time unit)")
    return "spherical"

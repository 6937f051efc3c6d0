"""Velocity fields as users have them: node values on a 2-D or 3-D grid,
steady or a series of snapshots in time, on axes with physical
coordinates.

A Field never copies its components up front. Each component is a source
that hands out windows of snapshots (C-contiguous, aligned, in the storage
dtype) when a tracer asks for them: a numpy array gives views of itself
(copies only where its layout needs one), a dask array or an xarray
variable loads the window it is asked for, so that a series larger than
memory streams through a tracer one window at a time.
"""

import numpy as np

from . import _checks, _curvilinear, _field_model, _staggering
from ._sources import (NumpySource, Source, Squeezed, XarraySource, source,
                       storage_dtype)
from ._times import seconds, time_values

COMPONENTS = ("u", "v", "w")
AXIS_NAMES = {2: ("y", "x"), 3: ("z", "y", "x")}
# Dimension names from_xarray recognises, by role.
DIMENSION_NAMES = {
    "time": ("time", "t"),
    "z": ("z", "depth"),
    "y": ("y", "lat", "latitude", "nj", "eta_rho"),
    "x": ("x", "lon", "longitude", "ni", "xi_rho"),
}


# --- axes ------------------------------------------------------------------

def _per_axis(name, value, ndim, default):
    """A real scalar (broadcast) or a sequence of ndim reals, finite."""
    if value is None:
        return (default,) * ndim
    a = _checks.reals(name, value)
    if a.ndim == 0:
        a = np.full(ndim, float(a))
    if a.shape != (ndim,):
        raise ValueError(f"{name}: expected a number or {ndim} numbers in "
                         f"{', '.join(AXIS_NAMES[ndim])} order, got shape "
                         f"{a.shape}")
    if not np.isfinite(a).all():
        raise ValueError(f"{name}: expected finite numbers, got {a.tolist()}")
    return tuple(float(x) for x in a)


def _read_only(a):
    a.flags.writeable = False
    return a


def coordinates_argument(coords, spatial, argument="coords", least=1):
    """The coordinates of a grid of `spatial` nodes per axis, given as
    the sequence `argument` of 1-D arrays, as new read-only float64
    arrays: strictly monotone, finite, at least `least` nodes each."""
    ndim = len(spatial)
    if not isinstance(coords, (tuple, list)) or len(coords) != ndim:
        raise ValueError(f"{argument}: expected a tuple of {ndim} 1-D "
                         f"arrays, one per axis in "
                         f"{', '.join(AXIS_NAMES[ndim])} order")
    result = []
    for axis, (c, n) in enumerate(zip(coords, spatial)):
        name = f"{argument}[{axis}] ({AXIS_NAMES[ndim][axis]})"
        c = _checks.reals(name, c)
        if c.shape != (n,):
            raise ValueError(f"{name}: expected {n} values, one per node, "
                             f"got shape {c.shape}")
        if n < least:
            raise ValueError(f"{name}: differences over the grid need at "
                             f"least {least} nodes per axis (or give "
                             "delta)")
        _checks.monotone(name, c)
        result.append(_read_only(c))
    return tuple(result)


def _snapshot_times(times, n):
    """The snapshot times as a new read-only float64 array: n of them,
    finite, strictly increasing, and every interval a length whose inverse
    is finite too (the library divides by it)."""
    times = time_values("times", times)
    if n == 0:
        raise ValueError("times: a series needs at least 1 snapshot, u has "
                         "none")
    if times.shape != (n,):
        raise ValueError(f"times: expected {n} times, one per snapshot of "
                         f"u, got shape {times.shape}")
    if not np.isfinite(times).all():
        raise ValueError("times: expected finite numbers")
    if not (np.diff(times) > 0).all():
        raise ValueError("times: expected strictly increasing times")
    with np.errstate(over="ignore", divide="ignore"):
        gaps = np.diff(times)
        bad = ~(np.isfinite(gaps) & np.isfinite(1.0 / gaps))
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"times: the interval from times[{k}] = {times[k]!r} to "
            f"times[{k + 1}] = {times[k + 1]!r} is {gaps[k]!r} long; its "
            "length and 1 / length must be finite")
    return _read_only(times)


def _axes(coords, spacing, origin, spatial):
    """(coordinates, spacing, origin) of the grid axes: coords as given,
    or spacing and origin with every node's coordinate finite and every
    1 / spacing finite (the library steps by it)."""
    if coords is not None:
        for name, value in (("spacing", spacing), ("origin", origin)):
            if value is not None:
                raise ValueError(f"{name}: give either coords or "
                                 "spacing and origin, not both")
        return coordinates_argument(coords, spatial), None, None
    ndim = len(spatial)
    spacing_ = _per_axis("spacing", spacing, ndim, 1.0)
    if 0.0 in spacing_:
        raise ValueError(f"spacing: expected non-zero numbers, got "
                         f"{list(spacing_)}")
    for axis, s in enumerate(spacing_):
        if not np.isfinite(1.0 / s):
            raise ValueError(
                f"spacing: {s!r} ({AXIS_NAMES[ndim][axis]}) is too small: "
                "1 / spacing must be a finite double")
    origin_ = _per_axis("origin", origin, ndim, 0.0)
    coordinates = []
    for axis, (o, s, n) in enumerate(zip(origin_, spacing_, spatial)):
        with np.errstate(over="ignore", invalid="ignore"):
            c = o + np.arange(n, dtype=np.float64) * s
        if not np.isfinite(c).all():
            raise ValueError(
                f"spacing: the last node of axis {AXIS_NAMES[ndim][axis]}, "
                f"origin + {n - 1} * spacing = {o!r} + {n - 1} * {s!r}, is "
                "beyond the range of a double")
        coordinates.append(_read_only(c))
    return tuple(coordinates), spacing_, origin_


class Field:
    """Velocity at the nodes of a 2-D or 3-D grid, steady or a series of
    snapshots.

    u, v, w: the velocity components (u moves x, v moves y, w moves z) as
    numpy or dask arrays of one shape ([time,] [z,] y, x): a time axis
    first when `times` is given, then the grid's axes. A 3-D field needs
    w, a 2-D one takes none. Real dtypes; stored as float32 when every
    component is float32, as float64 otherwise (computed in double).
    Nothing is copied: the tracers read windows of snapshots when they
    need them.
    times: strictly increasing snapshot times, one per entry of the time
    axis (numbers, or datetime64 values of any unit, taken exactly as
    seconds since 1970-01-01); every interval's length and its inverse
    finite. None: a steady field. A single snapshot (a time axis of
    length 1) is a steady field too.
    A 3-D grid of a single depth level (shape (1, ny, nx) after any time
    axis, the surface of a 3-D model) is a 2-D field of u and v: w, if
    given, is not read, and positions are (y, x).
    spacing, origin: per grid axis in (z, y, x) order, or one number for
    all axes (defaults 1 and 0); node i of an axis sits at
    origin + i * spacing. spacing must be finite and non-zero with
    1 / spacing finite, and every node's coordinate finite.
    coords: instead of spacing and origin, a tuple of 1-D arrays, the
    coordinates of every node along each axis, strictly ascending or
    strictly descending (uneven spacing allowed). A curvilinear grid
    gives its y and x entries as 2-D arrays of the grid's (ny, nx) shape
    instead, node (i, j) at (y[i, j], x[i, j]) on every level:
    coords=(lat2d, lon2d), or (z, y2d, x2d) in 3-D. Its cells (nodes
    (i, j) to (i+1, j+1), straight edges) must be convex and all turn the
    same way (no fold); positions are then in the nodes' units, and a
    particle that leaves the cells stops as at the edge of an axis.
    velocity: "axes" (default): u and v are the components along x and y
    (east and north on a spherical mesh). "grid" (curvilinear grids):
    along the grid lines, u along the line of constant row through the
    node and v at 90 degrees to it; the tracers turn them by the local
    angle of the grid, taken from the nodes (ROMS' and NEMO's rotated
    components, without an angle array).

    mesh: "flat" (default): positions in the units of the axes,
    velocities in axis units per time unit. "spherical": y and x are
    latitude and longitude in degrees (latitudes within [-90, 90]), u and
    v in metres per time unit (w and z, in 3-D, in metres); the tracers
    apply dlon/dt = u / (R cos lat), dlat/dt = v / R in degrees.
    earth_radius: R in metres for a spherical mesh (default 6371000).
    periodic: axes that wrap round, by name: "x" (a global longitude),
    "zyx" or ("y", "x") for several. A periodic axis ascends; positions
    along it are reported in [first node, first node + period), and the
    cell from its last node back to its first is interpolated like the
    others. period: the period of a periodic axis given by coords, a
    number or {axis name: number} (a spherical longitude's default is
    360); a uniform axis' period is its node count times its spacing.
    boundary: what a coast does, land being nodes with a NaN component or
    set in `land` (a boolean array of the grid's shape): "stop" (default:
    particles stop in cells touching land), "free_slip" (no flow across
    the coast, the flow along it kept: particles slide along it) or
    "no_slip" (land nodes have velocity 0).
    z_positive: "up" (default: w moves z as it is) or "down": z is depth,
    positive down (levels may be uneven), and w is positive up, as ocean
    models give it, so a particle with w > 0 rises to smaller depths.
    grid: "A" (default): the components at the nodes. "C": each on the
    faces of the cells it crosses, as ocean models store it: u on the x
    faces, v on the y faces, w on the z faces; the axes (spacing, origin,
    coords) are then the faces' coordinates (x of the u points, y of the v
    points, z of the w points), every component has the shape of the
    faces, and within a cell each component is linear between its two
    faces along its own axis. convention: the model's index convention,
    "nemo" (u[j, i] the east face of T cell (j, i), v its north face, w
    its top) or "mitgcm" (u[j, i] the west face of cell (j, i), v its
    south face, w its top), or {axis: "left" | "right"} per axis (xgcm's
    c_grid_axis_shift -0.5 and +0.5: face i the lower or upper face of
    centre i). A NaN face is land: "stop" stops particles in its cell,
    "free_slip" and "no_slip" give it no flow through it (no land mask).

    Positions are given in the same (z, y, x) order and in the units of
    the axes.
    """

    __slots__ = ("_sources", "_storage", "ndim", "shape", "times", "coords",
                 "origin", "spacing", "mesh", "earth_radius", "periodic",
                 "period", "boundary", "land", "z_positive", "nodes",
                 "velocity", "grid", "upper_faces")

    def __init__(self, u, v, w=None, *, times=None, spacing=None,
                 origin=None, coords=None, mesh="flat", earth_radius=None,
                 periodic=None, period=None, boundary="stop", land=None,
                 z_positive="up", velocity="axes", grid="A",
                 convention=None):
        grid = _staggering.grid_of(grid)
        given = {"u": u, "v": v} if w is None else {"u": u, "v": v, "w": w}
        sources = [source(name, value) for name, value in given.items()]
        shape = sources[0].shape
        for s in sources[1:]:
            if s.shape != shape:
                raise ValueError(f"{s.name}: expected the shape of u, "
                                 f"{shape}, got {s.shape}")
        storage = storage_dtype(sources)
        has_time = times is not None
        ndim = len(shape) - has_time
        axes = "([time,] [z,] y, x)" if has_time else "([z,] y, x)"
        if ndim not in (2, 3):
            raise ValueError(
                f"u: expected a 2-D or 3-D grid, shaped {axes}"
                f"{' with a time axis first, as times is given' if has_time else ''}"
                f", got shape {shape}")
        spatial = shape[has_time:]
        # A single depth level is a 2-D field (w, if given, moves nothing).
        single_depth = ndim == 3 and spatial[0] == 1
        if ndim == 3 and w is None and not single_depth:
            raise ValueError(f"w: a 3-D field (u of shape {shape}) needs w "
                             "(for a 2-D series give times: its first axis "
                             "is then time)")
        if ndim == 2 and w is not None:
            raise ValueError(f"w: a 2-D field (u of shape {shape}) takes no "
                             "w; with times, the first axis is time")
        if min(spatial[single_depth:]) < 2:
            raise ValueError(f"u: every grid axis needs at least 2 nodes "
                             f"(a single depth level, the first of 3 axes, "
                             f"is taken as a 2-D field), got shape {shape}")
        if has_time:
            times = _snapshot_times(times, shape[0])
        faces = _staggering.upper_faces(grid, convention, AXIS_NAMES[ndim],
                                        land)
        nodes = None
        if coords is not None and _curvilinear.given(coords, len(spatial)):
            coords, nodes = _curvilinear.split(coords, spatial)
        coordinates, spacing_, origin_ = _axes(coords, spacing, origin,
                                               spatial)
        # A single snapshot is a steady field.
        single_snapshot = has_time and times.size == 1
        if single_depth or single_snapshot:
            keep = 2 if single_depth else ndim
            sources = [Squeezed(s, has_time, single_snapshot, single_depth)
                       for s in sources[:keep]]
            if single_depth:
                ndim, spatial = 2, spatial[1:]
                coordinates = coordinates[1:]
                if spacing_ is not None:
                    spacing_, origin_ = spacing_[1:], origin_[1:]
            if single_snapshot:
                times = None
        mesh = _field_model.mesh_of(mesh)
        radius = _field_model.radius_of(earth_radius, mesh)
        names = AXIS_NAMES[ndim]
        periodic_ = _field_model.periodic_axes(periodic, names)
        _curvilinear.refuse_periodic(periodic_, nodes)
        if nodes is None:
            period_ = _field_model.periods(period, periodic_, names,
                                           coordinates, spacing_, mesh)
        else:
            period_ = _curvilinear.periods(period, periodic_, names, mesh)
            _curvilinear.check_cells(*nodes, period=period_[-1])
        _field_model.check_sphere(mesh, periodic_, coordinates, ndim, nodes)
        boundary = _field_model.boundary_of(boundary)
        velocity = _curvilinear.velocity_of(velocity, nodes is not None,
                                            boundary)
        _staggering.check_curvilinear(grid, nodes is not None, ndim, velocity)
        land = _field_model.land_of(land, spatial)
        z_positive = _field_model.z_positive_of(z_positive, ndim)
        set_ = object.__setattr__
        set_(self, "_sources", tuple(sources))
        set_(self, "_storage", storage)
        set_(self, "ndim", ndim)
        set_(self, "shape", tuple(spatial))
        set_(self, "times", times)
        set_(self, "coords", coordinates)
        set_(self, "spacing", spacing_)
        set_(self, "origin", origin_)
        set_(self, "mesh", mesh)
        set_(self, "earth_radius", radius)
        set_(self, "periodic", periodic_)
        set_(self, "period", period_)
        set_(self, "boundary", boundary)
        set_(self, "land", land)
        set_(self, "z_positive", z_positive)
        set_(self, "nodes", nodes)
        set_(self, "velocity", velocity)
        set_(self, "grid", grid)
        set_(self, "upper_faces", tuple(a for a in faces if a in names))

    @classmethod
    def from_xarray(cls, ds, u="u", v="v", w=None, *, mesh=None,
                    periodic=None, period=None, earth_radius=None,
                    boundary="stop", land=None, z_positive=None,
                    velocity="axes"):
        """A Field of the variables u, v (and w) of the xarray Dataset ds.

        Dimensions are found by name, in any order: time (or t), z (or
        depth), y (or lat, latitude), x (or lon, longitude); every
        variable has the same ones. Each grid axis takes the values of its
        coordinate variable (node indices 0, 1, ... when it has none);
        datetime64 times become seconds since 1970-01-01. Variables stay
        as they are (lazy ones too): the tracers load and reorder one
        window of snapshots at a time. A depth of one level (the surface
        of a 3-D model) gives a 2-D field, a time axis of one snapshot a
        steady one, as the constructor takes them. A curvilinear grid is
        recognised from 2-D latitude and longitude on the (y, x)
        dimensions that u names in its CF `coordinates` attribute (or
        holds as coordinates): nav_lat/nav_lon, lat_rho/lon_rho, lat/lon,
        or any with standard_name latitude/longitude or units
        degrees_north/degrees_east; they become the Field's 2-D y and x
        coords. Other 2-D coordinates named as an axis are refused.
        u, v, w: the variables' names (strings).

        Staggered velocities (a C-grid) are recognised by xgcm's and
        COMODO's c_grid_axis_shift (-0.5: MITgcm's faces, +0.5: NEMO's),
        MITgcm's dimension pairs (i and i_g, j and j_g, k and k_l; x_c and
        x_g) or an SGRID grid topology variable (cf_role grid_topology,
        padding low, high or both): each component lies on the faces of
        its own axis and at the centres of the others, and the faces'
        coordinates are the axes (see Field's grid and convention).

        mesh None: recognised from CF units, latitude in degrees_north and
        longitude in degrees_east make a spherical mesh (u and v must then
        be in m s-1 where they give units), anything else a flat one.
        periodic None: on a spherical mesh a longitude whose nodes, one
        spacing apart, span 360 degrees is periodic. z_positive None: the
        vertical coordinate's CF `positive` attribute ("down" for depth).
        Given, mesh, periodic, period, earth_radius, boundary, land,
        z_positive and velocity are as for Field.
        """
        try:
            import xarray
        except ImportError:
            raise ImportError("Field.from_xarray needs xarray (Debian: "
                              "apt-get install python3-xarray)") from None
        if not isinstance(ds, xarray.Dataset):
            raise TypeError(f"ds: expected an xarray Dataset, got "
                            f"{type(ds).__name__}")
        names = {"u": u, "v": v} if w is None else {"u": u, "v": v, "w": w}
        variables = {}
        for argument, name in names.items():
            if not isinstance(name, str):
                raise TypeError(f"{argument}: expected the name of a "
                                f"variable of ds (a string), got "
                                f"{type(name).__name__} {_checks.shown(name)}")
            if name not in ds.data_vars:
                raise ValueError(
                    f"{argument}: ds has no variable {name!r} (it has "
                    f"{', '.join(map(repr, ds.data_vars))})")
            variables[argument] = ds[name]
        for argument, variable in variables.items():
            _field_model.refuse_unsupported(ds, argument, variable)
        layout = _staggering.layout_of(ds, variables)
        if layout is not None:
            return _staggering.c_grid_field(cls, ds, variables, layout, dict(
                mesh=mesh, periodic=periodic, period=period,
                earth_radius=earth_radius, boundary=boundary, land=land,
                z_positive=z_positive))
        roles = dimension_roles(variables["u"], "u")
        curvilinear = _curvilinear.find_in_xarray(
            ds, variables["u"], roles, _field_model.LATITUDE_UNITS,
            _field_model.LONGITUDE_UNITS)
        if curvilinear is None:
            _no_curvilinear_coordinates(ds, variables["u"], roles)
        for argument, variable in variables.items():
            if dimension_roles(variable, argument) != roles:
                raise ValueError(
                    f"{argument}: expected the dimensions of u, "
                    f"{sorted(roles.values())}, got {list(variable.dims)}")
        order = [r for r in ("time", "z", "y", "x") if r in roles]
        dims = tuple(roles[r] for r in order)
        time_dim = roles.get("time")
        sources = [XarraySource(argument, variable, dims, time_dim)
                   for argument, variable in variables.items()]
        times = None
        if time_dim is not None:
            times = _coordinate_values(ds, time_dim, "times")
        coords = tuple(
            _coordinate_values(ds, roles[r], f"coords ({roles[r]})")
            for r in order if r != "time")
        if curvilinear is not None:
            lat, lon = curvilinear
            coords = coords[:-2] + (lat.values, lon.values)
            if mesh is None:
                mesh = "spherical" if _curvilinear.degrees(
                    lat, lon, _field_model.LATITUDE_UNITS,
                    _field_model.LONGITUDE_UNITS) else "flat"
            found_periodic = "x" if (mesh == "spherical" and
                                     _curvilinear.goes_round(lon.values)) \
                else None
        else:
            mesh, found_periodic = _field_model.detect(ds, roles, variables,
                                                       coords[-1], mesh)
        if periodic is None:
            periodic = found_periodic
        if z_positive is None:
            z_positive = _field_model.cf_positive(ds, roles)
        return cls(*sources, times=times, coords=coords, mesh=mesh,
                   periodic=periodic, period=period,
                   earth_radius=earth_radius, boundary=boundary, land=land,
                   z_positive=z_positive, velocity=velocity)

    def __setattr__(self, name, value):
        raise AttributeError(f"{name}: a Field is immutable; build a new one")

    def __reduce__(self):
        # Pickled (to Dask workers, other processes) slot by slot, as built.
        return _rebuilt_field, (tuple(getattr(self, s) for s in
                                      Field.__slots__),)

    def __delattr__(self, name):
        raise AttributeError(f"{name}: a Field is immutable; build a new one")

    @property
    def steady(self):
        return self.times is None

    @property
    def dtype(self):
        """The storage dtype, float32 or float64."""
        return self._storage

    @property
    def bounds(self):
        """((low, high) per grid axis in (z, y, x) order): the box of the
        nodes."""
        box = tuple((float(min(c[0], c[-1])), float(max(c[0], c[-1])))
                    for c in self.coords)
        if self.nodes is None:
            return box
        return box[:-2] + _curvilinear.bounds(self.nodes)

    @property
    def curvilinear(self):
        """Whether the (y, x) nodes are 2-D (self.nodes: y2d, x2d)."""
        return self.nodes is not None

    def __repr__(self):
        kind = ("steady" if self.steady else
                f"{self.times.size} snapshots, t {self.times[0]:g} to "
                f"{self.times[-1]:g}")
        axes = ", ".join(AXIS_NAMES[self.ndim])
        nodes = " x ".join(map(str, self.shape))
        model = "" if self.mesh == "flat" else ", spherical"
        if self.nodes is not None:
            model += ", curvilinear"
        if self.grid == "C":
            model += ", C-grid"
        if self.periodic:
            model += f", periodic {''.join(self.periodic)}"
        return (f"Field(({axes}) {nodes} nodes, {kind}, "
                f"{self._storage.name}{model})")

    # What the tracers use.

    @property
    def n_snapshots(self):
        return 1 if self.steady else self.times.size

    def component_sources(self):
        """The source of each component, as the streamed reads take
        them."""
        return self._sources

    def in_memory(self):
        """Whether every component is a numpy array (nothing to load)."""
        return all(isinstance(getattr(s, "inner", s), NumpySource)
                   for s in self._sources)

    def window(self, start, stop):
        """Snapshots start..stop-1 of each component (the whole arrays
        when steady), C-contiguous and aligned, in the storage dtype."""
        return [s.window(start, stop, self._storage, not self.steady)
                for s in self._sources]


def _rebuilt_field(values):
    field = object.__new__(Field)
    for name, value in zip(Field.__slots__, values):
        object.__setattr__(field, name, value)
    return field


def dimension_roles(variable, argument):
    """{role: dimension name} of an xarray variable."""
    roles = {}
    for dim in variable.dims:
        role = next((r for r, names in DIMENSION_NAMES.items()
                     if str(dim).lower() in names), None)
        if role is None:
            known = ", ".join("|".join(n) for n in DIMENSION_NAMES.values())
            raise ValueError(
                f"{argument}: dimension {dim!r} is none of {known} (select "
                "or squeeze it away first, e.g. .isel or .squeeze)")
        if role in roles:
            raise ValueError(f"{argument}: dimensions {roles[role]!r} and "
                             f"{dim!r} are both {role}")
        roles[role] = dim
    if "y" not in roles or "x" not in roles:
        raise ValueError(f"{argument}: expected y and x dimensions, got "
                         f"{list(variable.dims)}")
    return roles


def _no_curvilinear_coordinates(ds, variable, roles):
    """Refuse coordinates of two or more dimensions named as a grid axis
    (lat(y, x), lon(y, x): a curvilinear grid), which the grid's own 1-D
    axes would silently replace by node indices."""
    for name in list(variable.coords) + list(ds.coords):
        c = ds.coords[name] if name in ds.coords else variable.coords[name]
        role = next((r for r, names in DIMENSION_NAMES.items()
                     if str(name).lower() in names), None)
        if role in ("z", "y", "x") and c.ndim > 1:
            raise ValueError(
                f"u: coordinate {name!r} has dimensions {list(c.dims)}: an "
                "axis that is not 1-D, and not a curvilinear grid's 2-D "
                "latitude and longitude pair; drop the coordinate "
                f"(ds.drop_vars({name!r})) to trace in node indices")


def _coordinate_values(ds, dim, name):
    """The values of dimension dim's coordinate variable, or its node
    indices when it has none."""
    if dim in ds.coords:
        values = ds.coords[dim].values
        if values.dtype.kind == "M":
            return seconds(name, values)
        if values.dtype.kind not in "iuf":
            raise TypeError(f"{name}: expected numbers or datetime64 "
                            f"values, got dtype {values.dtype}")
        return values
    return np.arange(ds.sizes[dim], dtype=np.float64)


def checked(field):
    """field, once shown to be a Field that still holds what its
    constructor checked. Attribute assignment is refused, but
    object.__setattr__ gets past that, so the tracers check the attributes
    they hand to C again at every call (no copies, a pass over the
    coordinates and times)."""
    if not isinstance(field, Field):
        raise TypeError(f"field: expected a gk.Field, got "
                        f"{type(field).__name__}")
    try:
        return _consistent(field)
    except (AttributeError, TypeError, ValueError) as e:
        raise ValueError(f"field: {e} (changed since the field was built)"
                         ) from None


def _consistent(field):
    get = object.__getattribute__
    ndim, shape = get(field, "ndim"), get(field, "shape")
    if type(ndim) is not int or ndim not in (2, 3):
        raise ValueError("its ndim is not 2 or 3")
    if (type(shape) is not tuple or len(shape) != ndim
            or not all(type(n) is int and n >= 2 for n in shape)):
        raise ValueError("its shape is not a node count of at least 2 per "
                         "axis")
    if get(field, "_storage") not in (np.float32, np.float64):
        raise ValueError("its storage dtype is not float32 or float64")
    times = get(field, "times")
    if times is not None:
        times = _checks.array("times", times, np.float64, ndim=1)
        if times.size < 2 or not np.isfinite(times).all() or not (
                np.diff(times) > 0).all():
            raise ValueError("its times are not strictly increasing")
        with np.errstate(over="ignore", divide="ignore"):
            gaps = np.diff(times)
            if not (np.isfinite(gaps) & np.isfinite(1.0 / gaps)).all():
                raise ValueError("its times have an interval whose length "
                                 "or inverse is not finite")
    coords = get(field, "coords")
    if type(coords) is not tuple or len(coords) != ndim:
        raise ValueError("its coords are not one array per axis")
    for c, n in zip(coords, shape):
        _checks.array("coords", c, np.float64, shape=(n,))
        _checks.monotone("coords", c)
    spacing, origin = get(field, "spacing"), get(field, "origin")
    if spacing is not None or origin is not None:
        for name, values in (("spacing", spacing), ("origin", origin)):
            if (type(values) is not tuple or len(values) != ndim or not all(
                    type(x) is float and np.isfinite(x) for x in values)):
                raise ValueError(f"its {name} is not {ndim} finite numbers")
        if 0.0 in spacing:
            raise ValueError("its spacing has a zero")
        if not all(np.isfinite(1.0 / x) for x in spacing):
            raise ValueError("its spacing has one whose inverse is not "
                             "finite")
    _consistent_model(field, get, ndim, coords, spacing)
    sources = get(field, "_sources")
    want = ((times.size,) if times is not None else ()) + shape
    if (type(sources) is not tuple or len(sources) != ndim or not all(
            isinstance(s, Source) and s.shape == want for s in sources)):
        raise ValueError(f"its components are not {ndim} of shape {want}")
    return field


def _consistent_model(field, get, ndim, coords, spacing):
    """The mesh, radius, periodic axes and periods, checked again."""
    names = AXIS_NAMES[ndim]
    mesh = _field_model.mesh_of(get(field, "mesh"))
    radius = get(field, "earth_radius")
    if _field_model.radius_of(radius, mesh) != radius:
        raise ValueError("its earth_radius does not fit its mesh")
    periodic = get(field, "periodic")
    if (type(periodic) is not tuple
            or _field_model.periodic_axes(periodic, names) != periodic):
        raise ValueError("its periodic axes are not axis names in order")
    period = get(field, "period")
    if type(period) is not tuple or len(period) != ndim:
        raise ValueError("its period is not one entry per axis")
    given = {n: p for n, p in zip(names, period) if n in periodic}
    nodes = get(field, "nodes")
    _curvilinear.refuse_periodic(periodic, nodes)
    if nodes is None:
        if _field_model.periods(given or None, periodic, names, coords,
                                spacing, mesh) != period:
            raise ValueError("its periods do not fit its axes")
    elif _curvilinear.periods(given or None, periodic, names, mesh) != period:
        raise ValueError("its periods do not fit its axes")
    _curvilinear.check_again(nodes, get(field, "shape"), period[-1])
    _field_model.check_sphere(mesh, periodic, coords, ndim, nodes)
    boundary = _field_model.boundary_of(get(field, "boundary"))
    _curvilinear.velocity_of(get(field, "velocity"), nodes is not None,
                             boundary)
    _field_model.z_positive_of(get(field, "z_positive"), ndim)
    grid = _staggering.grid_of(get(field, "grid"))
    _staggering.check_curvilinear(grid, nodes is not None, ndim,
                                  get(field, "velocity"))
    faces = get(field, "upper_faces")
    if type(faces) is not tuple or (grid == "A" and faces) or not set(
            faces) <= set(names):
        raise ValueError("its upper_faces are not axis names of a C-grid")
    land = get(field, "land")
    if land is not None:
        _checks.array("land", land, np.uint8, shape=tuple(
            c.size for c in coords))

"""Flow maps and finite-time Lyapunov exponents (FTLE) of seed grids
through a gk.Field, on libflowtrace's ft_flow_map and ft_ftle
(flowtrace_ftle.h).

A flow map advects one particle from every node of a seed grid (or the
2*ndim particles of a small stencil around it) from t0 to t0 + T and keeps
only where each ends: memory O(seeds), no trajectories. The FTLE of a seed
is log(sqrt(lambda_max(C))) / |T|, C = F^T F the Cauchy-Green tensor of
the flow map's gradient F; its ridges are the repelling (T > 0) or
attracting (T < 0) structures of the flow. Every number is defined to the
last bit (the library's own logarithm and a fixed Jacobi sweep count), so
maps are the same on every thread count, tile split and processor.
"""

import collections
import ctypes
import math

import numpy as np

from . import _advect_args, _capi as capi, _checks, advection
from ._calls import Calls
from ._capi import FtSeedGrid
from ._engine import c_field, c_model, expected_steps, new_array, params
from ._progress import progress_bar
from ._times import duration
from .fields import AXIS_NAMES, Field, coordinates_argument, dimension_roles

FlowMap = collections.namedtuple("FlowMap", "positions reasons")
FlowMap.__doc__ = """What flow_map returns, new arrays: positions, shaped
like the seed grid plus one axis of ndim components in (z, y, x) order,
where each particle ended; reasons, shaped like the grid, the name of why
it stopped ("reached_t1" for every particle that made it to t0 + T; the
others as gk.advect names them)."""


# --- arguments -------------------------------------------------------------------

def _field_argument(field, u="u", v="v", w=None):
    """field as a Field, and the xarray Dataset it came from (or None).
    u, v, w: the Dataset's variables (w None: "w" when u has a depth
    dimension and the Dataset a variable w, else none)."""
    if isinstance(field, Field):
        for name, value, default in (("u", u, "u"), ("v", v, "v"),
                                     ("w", w, None)):
            if value != default:
                raise TypeError(f"{name}: names a variable of an xarray "
                                "Dataset; field is a gk.Field already")
        return field, None
    xarray = _xarray_module(field)
    if xarray is not None and isinstance(field, xarray.Dataset):
        if (w is None and "w" in field.data_vars and isinstance(u, str)
                and u in field.data_vars):
            if "z" in dimension_roles(field[u], "u"):
                w = "w"
        return Field.from_xarray(field, u=u, v=v, w=w), field
    raise TypeError(f"field: expected a gk.Field or an xarray Dataset of "
                    f"u, v (and w), got {type(field).__name__}")


def _xarray_module(value):
    module = type(value).__module__.split(".")[0]
    if module != "xarray":
        return None
    import xarray
    return xarray


def _grid_argument(field, grid, least):
    """The seed grid's coordinates, one float64 array per axis."""
    ndim = field.ndim
    names = AXIS_NAMES[ndim]
    if grid is None and field.nodes is not None:
        raise ValueError("grid: a curvilinear field's nodes are no grid of "
                         "1-D axes to seed on; give grid= (1-D coordinates "
                         "per axis, within field.bounds)")
    if grid is None:
        coords = tuple(np.ascontiguousarray(c, dtype=np.float64)
                       for c in field.coords)
    else:
        if not isinstance(grid, (tuple, list)) or len(grid) != ndim:
            raise ValueError(f"grid: expected None or a sequence of {ndim} "
                             f"1-D coordinate arrays, one per axis in "
                             f"{', '.join(names)} order")
        coords = []
        for a, c in enumerate(grid):
            name = f"grid[{a}] ({names[a]})"
            c = _checks.reals(name, c)
            if c.ndim != 1:
                raise ValueError(f"{name}: expected a 1-D array, got shape "
                                 f"{c.shape}")
            _checks.monotone(name, c)
            coords.append(c)
        coords = tuple(coords)
    for a, c in enumerate(coords):
        if c.size == 0:
            raise ValueError(f"grid[{a}] ({names[a]}): expected at least "
                             "one node, got none")
        if c.size < least:
            raise ValueError(f"grid[{a}] ({names[a]}): differences over the "
                             f"grid need at least {least} nodes per axis, "
                             f"got {c.size} (or give delta)")
    for a, (c, (low, high)) in enumerate(zip(coords, field.bounds)):
        if not ((c >= low) & (c <= high)).any():
            raise ValueError(
                f"grid: every node of grid[{a}] ({names[a]}) lies outside "
                f"the field's {names[a]} range, {low!r} to {high!r}; every "
                "seed would stop where it starts")
    return coords


def _c_grid(coords):
    g = FtSeedGrid()
    g.ndim = len(coords)
    for a, c in enumerate(coords):
        g.shape[a] = c.size
        g.coords[a] = c.ctypes.data
    return g


def _duration(T):
    T = duration("T", T)
    if T == 0 or not math.isfinite(T):
        raise ValueError(f"T: expected a finite, non-zero time span "
                         f"(negative: backward), got {T!r}")
    return T


def _delta(delta):
    if delta is None:
        return 0.0
    d = _checks.real("delta", delta)
    if not (d > 0 and math.isfinite(d)):
        raise ValueError(f"delta: expected None or a finite number above "
                         f"0, got {delta!r}")
    return d


def _advect_arguments(field, t0, T, method, dt, rtol, atol, dt_min, dt_max,
                      max_steps, workers, progress):
    """The engine's arguments, checked as gk.advect checks them (one point
    at the field's first node stands for the seeds), and t1."""
    t1 = t0 + T
    if not math.isfinite(t1):
        raise ValueError(f"T: t0 + T = {t1!r} is not a finite time")
    if not field.steady and not (field.times[0] <= t1 <= field.times[-1]):
        raise ValueError(
            f"T: t0 + T = {t1!r} lies outside the field's times, "
            f"{float(field.times[0])!r} to {float(field.times[-1])!r}; every "
            "particle would stop at the end of the series")
    point = np.array([[c[0] for c in field.coords]])
    return _advect_args.arguments(field, point, t0, t1, method, dt, rtol,
                                  atol, dt_min, dt_max, max_steps, workers,
                                  progress, None)


# --- the flow map -------------------------------------------------------------------

def _stencil_starts(coords, delta):
    """The start points ft_flow_map places, as an (n, ndim) array: every
    node, or its stencil of 2*ndim particles at -+delta along each axis."""
    ndim = len(coords)
    nodes = np.stack(np.meshgrid(*coords, indexing="ij"), axis=-1)
    nodes = nodes.reshape(-1, ndim)
    if delta == 0:
        return nodes
    starts = np.repeat(nodes[:, None, :], 2 * ndim, axis=1)
    for j in range(ndim):
        starts[:, 2 * j, j] -= delta
        starts[:, 2 * j + 1, j] += delta
    return starts.reshape(-1, ndim)


def _run_flow_map(a, coords, delta, description):
    """Positions (n_particles, ndim) and reason codes of the particles of
    the grid `coords` (with the stencil when delta > 0)."""
    field, ndim = a.field, a.field.ndim
    per_seed = 2 * ndim if delta > 0 else 1
    n = math.prod(c.size for c in coords) * per_seed
    if not field.in_memory():
        # A lazily loaded series streams through the engine's windows; the
        # start points are the same doubles ft_flow_map would place.
        points = _stencil_starts(coords, delta)
        b = a._replace(points=points, t0=np.full(n, a.t0[0]))
        positions, _, reasons, _, _ = advection.run_advection(
            b, paths=False, description=description)
        return positions, reasons
    positions = new_array("positions", (n, ndim), np.float64)
    reasons = new_array("reasons", n, np.uint8)
    if n == 0:
        return positions, reasons
    span = (0, field.n_snapshots)
    arrays = field.window(*span)
    node_field, pointers = c_field(field, span, arrays)
    grid = _c_grid(coords)
    total = expected_steps(a, n) if a.progress else None
    with progress_bar(a.progress, total, description) as bar:
        calls = Calls("flowtrace", a.workers, bar)
        calls("ft_flow_map", ctypes.byref(node_field), ctypes.byref(params(a)),
              ctypes.byref(grid), delta, a.t0[0], positions.ctypes.data,
              reasons.ctypes.data, items=n,
              keep=(arrays, pointers, field.times, field.coords,
                    field.land, coords, positions, reasons), field_model=c_model(field))
        if total is not None:
            # The steps of particles that stopped early: the bar ends full.
            calls.settle(max(calls.done, total))
    del pointers, arrays
    return positions, reasons


def span_argument(positional, T, function):
    """T, given by name: a duration from t0, where advect and pathlines
    take an end time t1 in the same place, so a positional third
    argument is refused rather than read either way."""
    if positional:
        raise TypeError(
            f"T: give the time span by name, {function}(field, t0, "
            f"T={_checks.shown(positional[0])}): T is a duration from t0 "
            "(negative: backward), not an end time like advect's t1")
    if T is None:
        raise TypeError(f"T: {function} needs the time span from t0, "
                        "T=... (negative: backward)")
    return _duration(T)


def flow_map(field, t0, *positional, T=None, grid=None, u="u", v="v",
             w=None, method="rk4", dt=None, rtol=1e-6, atol=None,
             dt_min=None, dt_max=None, max_steps=None, workers=1,
             progress=False):
    T = span_argument(positional, T, "flow_map")
    field, _ = _field_argument(field, u, v, w)
    coords = _grid_argument(field, grid, 1)
    starts, scalar = _advect_args.start_times(t0)
    if not scalar:
        raise ValueError("t0: flow_map takes one start time")
    t0 = float(starts[0])
    a = _advect_arguments(field, t0, T, method, dt, rtol, atol, dt_min,
                          dt_max, max_steps, workers, progress)
    positions, codes = _run_flow_map(a, coords, 0.0, "flow map")
    shape = tuple(c.size for c in coords)
    return FlowMap(positions.reshape(shape + (field.ndim,)),
                   advection.reason_names(codes).reshape(shape))


flow_map.__doc__ = """The flow map of a seed grid from t0 to t0 + T;
    returns FlowMap(positions, reasons).

    field: a gk.Field (or an xarray Dataset, read with Field.from_xarray:
    u, v, w name its variables; w None takes "w" when u has a depth
    dimension). grid: None, the field's own nodes; otherwise one
    1-D coordinate array per axis in (z, y, x) order (strictly monotone,
    uneven allowed), so a finer or coarser seed grid is one argument.
    T (by name only): the time span, a duration from t0 (a number or a
    timedelta64), negative for a backward map; t0 + T must lie within
    the field's times. A grid wholly outside the field is refused. method, dt, rtol, atol, dt_min, dt_max, max_steps:
    as for gk.advect. workers: threads (-1: one per core), the same bits
    for every count. progress: a progress bar of steps. Every particle's
    result is exactly gk.advect's for it.
"""


# --- FTLE -----------------------------------------------------------------------------

def _ftle_of(a, coords, delta, positions, reached, T):
    """ft_ftle of the flow map `positions` of the grid `coords`, with the
    workers and progress of the checked arguments a (and its field, whose
    periodic axes it differences across); its counter counts seeds, so it
    has a display of its own."""
    n_seeds = math.prod(c.size for c in coords)
    sigma = new_array("ftle", n_seeds, np.float64)
    grid = _c_grid(coords)
    with progress_bar(a.progress, float(n_seeds), "ftle exponents",
                      unit="seeds") as bar:
        Calls("flowtrace", a.workers, bar)(
            "ft_ftle", ctypes.byref(grid), delta, positions.ctypes.data,
            reached.ctypes.data, T, sigma.ctypes.data, items=n_seeds,
            keep=(coords, positions, reached, sigma),
            field_model=c_model(a.field, periods=True))
    return sigma.reshape(tuple(c.size for c in coords))


Checked = collections.namedtuple(
    "Checked", "field dataset u delta coords starts scalar T calls")


def checked_arguments(field, t0, T, grid, delta, arguments, names=None):
    """Every argument of ftle checked (the engine's as gk.advect checks
    them, once per t0); `arguments` the keywords past delta, names the
    Dataset's variables (u, v, w)."""
    unknown = set(arguments) - set(_ENGINE_KEYWORDS)
    if unknown:
        raise TypeError(f"{sorted(unknown)[0]}: not an argument of ftle")
    engine = dict(_ENGINE_KEYWORDS, **arguments)
    names = dict(dict(u="u", v="v", w=None), **(names or {}))
    field, dataset = _field_argument(field, **names)
    d = _delta(delta)
    coords = _grid_argument(field, grid, 1 if d > 0 else 2)
    starts, scalar = _advect_args.start_times(t0)
    if starts.ndim != 1 or not starts.size:
        raise ValueError(f"t0: expected one start time or a 1-D sequence "
                         f"of at least one, got shape {starts.shape}")
    T = _duration(T)
    calls = [_advect_arguments(field, float(t), T, **engine)
             for t in starts]
    return Checked(field, dataset, names["u"], d, coords, starts, scalar, T,
                   calls)


_ENGINE_KEYWORDS = dict(method="rk4", dt=None, rtol=1e-6, atol=None,
                        dt_min=None, dt_max=None, max_steps=None, workers=1,
                        progress=False)


def ftle(field, t0, *positional, T=None, grid=None, delta=None, u="u",
         v="v", w=None, method="rk4", dt=None, rtol=1e-6, atol=None,
         dt_min=None, dt_max=None, max_steps=None, workers=1,
         progress=False):
    T = span_argument(positional, T, "ftle")
    c = checked_arguments(field, t0, T, grid, delta, dict(
        method=method, dt=dt, rtol=rtol, atol=atol, dt_min=dt_min,
        dt_max=dt_max, max_steps=max_steps, workers=workers,
        progress=progress), dict(u=u, v=v, w=w))
    maps = []
    for a in c.calls:
        positions, codes = _run_flow_map(a, c.coords, c.delta, "ftle")
        reached = (codes == capi.FT_REACHED_END).view(np.uint8)
        del codes
        maps.append(_ftle_of(a, c.coords, c.delta, positions, reached,
                             c.T))
        del positions, reached
    sigma = maps[0] if c.scalar else np.stack(maps)
    if c.dataset is None:
        return sigma
    return as_data_array(sigma, c, grid is None, method)


ftle.__doc__ = """Finite-time Lyapunov exponents of a seed grid from t0
    to t0 + T: an array shaped like the grid (a sequence of t0 gives a
    stack, one map per t0, each the bits of its own call).

    sigma = log(sqrt(lambda_max(C))) / |T| with C = F^T F and F the
    gradient of the flow map: without delta, differences over the seed
    grid (central, second order on uneven spacing, as numpy.gradient
    writes them; the edges get one-sided first-order differences, so every
    seed has a value); with delta, over an auxiliary stencil of 2*ndim
    particles at +-delta around each seed (the grid may then be any
    shape). lambda_max in closed form (2-D) or by six fixed Jacobi sweeps
    (3-D), the logarithm the library's own: the same bits on every
    processor, thread count and tile split (flowtrace_ftle.h documents
    every operation). NaN wherever a particle the seed's differences use
    stopped before t0 + T (left the grid, the time range, or met NaN
    velocity). T > 0 gives repelling structures, T < 0 attracting ones.

    field: a gk.Field, or an xarray Dataset whose variables u, v (and w)
    name: the result is then an xarray DataArray on the dataset's
    dimension names, with its coordinates (grid=None) or the grid's, and
    its attributes, plus T, delta and method. T: by name only, as for
    flow_map. grid, u, v, w, method, dt, rtol, atol, dt_min, dt_max,
    max_steps, workers, progress: as for flow_map.
"""


def ftle_from_flow_map(flow_map, *, T, grid=None, delta=None, workers=1,
                       progress=False):
    """The FTLE of a flow map you already have (from gk.flow_map, or
    advected your own way), through the library's ft_ftle: the same
    arithmetic, bits and NaN rules as gk.ftle.

    flow_map: a gk.FlowMap (its reasons tell which particles reached the
    end: the others give NaN), or the positions alone, a real array.
    Without delta, positions are shaped grid + (ndim,), one end position
    per seed of the grid `grid` (one 1-D coordinate array per axis in
    (z, y, x) order, at least 2 nodes each, required: the differences
    are over it). With delta, the auxiliary stencil's ends: shaped
    seed grid + (2*ndim, ndim), particle 2*j started at -delta along axis
    j and 2*j + 1 at +delta (the grid is then not needed). A non-finite
    position gives NaN. The seed grid's axes are flat and not periodic.
    T (by name): the duration the map spans, finite
    and non-zero. workers: threads (-1: one per core). progress: a
    progress bar of seeds. Returns the map, shaped like the seed grid."""
    T = _duration(T)
    d = _delta(delta)
    workers = _checks.workers(workers)
    progress = _checks.flag("progress", progress)
    reasons = None
    if isinstance(flow_map, FlowMap):
        positions, reasons = flow_map
    else:
        positions = flow_map
    positions = _checks.reals("flow_map", positions)
    lead = 2 if d > 0 else 1
    ndim = positions.shape[-1] if positions.ndim else 0
    want = (f"seed grid + ({'2*ndim, ' if d > 0 else ''}ndim,), ndim 2 or 3")
    if (ndim not in (2, 3) or positions.ndim != ndim + lead
            or (d > 0 and positions.shape[-2] != 2 * ndim)):
        raise ValueError(f"flow_map: expected positions shaped {want}, got "
                         f"{positions.shape}")
    shape = positions.shape[:ndim]
    if d > 0:
        if grid is not None:
            raise ValueError("grid: with delta the stencil gives the "
                             "differences; give one of grid and delta")
        coords = tuple(np.arange(n, dtype=np.float64) for n in shape)
    else:
        coords = coordinates_argument(grid, shape, "grid", least=2)
    if reasons is None:
        reached = np.ones(positions.shape[:-1], dtype=np.uint8)
    else:
        reasons = np.asarray(reasons)
        if reasons.shape != positions.shape[:-1]:
            raise ValueError(f"flow_map: reasons of shape {reasons.shape} "
                             f"for positions of shape {positions.shape}")
        reached = (reasons == "reached_t1").astype(np.uint8)
    return _ftle_of(_Scalars(workers, progress, _FLAT_GRID), coords, d,
                    positions, reached, T)


# What _ftle_of reads of a call's checked arguments; a flow map of its own
# lies on flat axes, none of them periodic.
_Scalars = collections.namedtuple("_Scalars", "workers progress field")
_FLAT_GRID = collections.namedtuple(
    "_FlatGrid", "mesh periodic boundary land z_positive nodes grid")(
        "flat", (), "stop", None, "up", None, "A")


def as_data_array(sigma, c, own_grid, method):
    """sigma (a numpy or dask array) as the DataArray of the checked
    arguments c of an ftle call on a Dataset."""
    import xarray

    dataset = c.dataset
    roles = dimension_roles(dataset[c.u], "u")
    dims = [roles[r] for r in ("z", "y", "x") if r in roles]
    if len(dims) > c.field.ndim:  # a single depth level: a 2-D field
        dims = dims[-c.field.ndim:]
    coordinates = {}
    for dim, coord in zip(dims, c.coords):
        if own_grid and dim in dataset.coords:
            coordinates[dim] = dataset.coords[dim]
        else:
            coordinates[dim] = (dim, coord)
    if not c.scalar:
        dims = ["t0"] + dims
        coordinates["t0"] = ("t0", np.asarray(c.starts))
    attrs = dict(dataset.attrs)
    attrs.update(long_name="finite-time Lyapunov exponent", T=c.T,
                 delta=c.delta, method=method)
    return xarray.DataArray(sigma, dims=dims, coords=coordinates,
                            attrs=attrs, name="ftle")

"""Tracing seeds held in Dask arrays, chunk by chunk; FTLE maps tile by
tile (ftle_blocks); particles of a gk.Field advected in blocks
(advect_blocks, pathlines_blocks, in _dask_particles: each worker streams
a lazily opened series through the windows itself).

Recipe: keep the seeds' coordinates in two 1-D Dask arrays with the same
chunks; trace_blocks maps a tracer over the pairs of chunks with
dask.array.map_blocks, one tracer call per chunk on a private copy (Dask chunks
must not be written in place). Each seed's result depends only on its own
start, so the traced chunks equal one call over all seeds, bit for bit.

    import dask.array as da
    import gridkernels as gk
    ys = da.from_array(seed_rows, chunks=100_000)
    xs = da.from_array(seed_cols, chunks=100_000)
    end_y, end_x = gk.dask_recipes.trace_blocks(
        gk.flowtrace, field, ys, xs, step=0.1, tol=1e-4, max_steps=500)
    end_y, end_x = dask.compute(end_y, end_x)

raster_blocks gives the raster of flowtrace_rasterize the same way: every
chunk marks a private zeroed raster, and the rasters are OR-ed together.
(trace_blocks refuses flowtrace_rasterize: chunks traced apart, perhaps on
other machines, cannot share one raster.)

Both check every argument when the graph is built, by binding them to the
tracer's signature and making the call on no seeds, so a bad keyword or
value raises at once, not when the graph is computed.
"""

import inspect
import threading
import uuid

import numpy as np

from . import tracing
from ._dask_particles import advect_blocks, pathlines_blocks  # noqa: F401


def _checked_arguments(tracer, field, arguments):
    """Raise now what `tracer(field, ys, xs, **arguments)` would raise in
    every chunk: an unknown or missing keyword, or a bad value."""
    no_seeds = np.empty(0), np.empty(0)
    try:
        inspect.signature(tracer).bind(field, *no_seeds, **arguments)
    except TypeError as e:
        raise TypeError(f"arguments: {e} (for {tracer.__name__})") from None
    tracer(field, *no_seeds, **arguments)


def _chunks_of(ys, xs):
    import dask.array as da

    for name, arr in (("ys", ys), ("xs", xs)):
        if not isinstance(arr, da.Array) or arr.ndim != 1:
            raise TypeError(f"{name}: expected a 1-D dask array")
        if arr.dtype != np.float64:
            raise TypeError(f"{name}: expected dtype float64, got {arr.dtype}")
    if ys.chunks != xs.chunks:
        raise ValueError("ys, xs: expected the same shape and chunks")
    return ys.chunks


def trace_blocks(tracer, field, ys, xs, **arguments):
    """Final positions (ys, xs) as Dask arrays chunked like the seeds.

    tracer: gridkernels.explicit_euler or flowtrace. arguments: the
    tracer's keyword arguments (step, max_steps, tol, backward, workers),
    checked now.
    """
    import dask.array as da

    if tracer is tracing.flowtrace_rasterize:
        raise TypeError(
            "tracer: trace_blocks does not take flowtrace_rasterize, whose "
            "chunks cannot share a raster: use raster_blocks for the raster "
            "and flowtrace for the positions (the same ones)")
    if not any(tracer is t for t in (tracing.explicit_euler,
                                     tracing.flowtrace)):  # hashable or not
        raise TypeError(
            "tracer: expected gridkernels.explicit_euler or flowtrace"
        )
    field = tracing.checked_field(field)
    _checked_arguments(tracer, field, arguments)
    chunks = _chunks_of(ys, xs)

    def block(yb, xb):
        y = np.array(yb, dtype=np.float64, order="C", copy=True)
        x = np.array(xb, dtype=np.float64, order="C", copy=True)
        tracer(field, y, x, **arguments)
        return np.stack([y, x])

    both = da.map_blocks(block, ys, xs, new_axis=0,
                         chunks=((2,),) + chunks, dtype=np.float64)
    return both[0], both[1]


def raster_blocks(field, ys, xs, **arguments):
    """The raster of flowtrace_rasterize over Dask-held seeds.

    Returns a (n_rows, n_cols) uint8 Dask array holding 1 at every node
    that the traces of any chunk pass and 0 elsewhere. arguments: step,
    tol, max_steps and optionally backward and workers, checked now. To add the marks to an
    existing raster r: np.copyto(r, 1, where=result.astype(bool)).
    """
    import dask.array as da

    field = tracing.checked_field(field)  # now, not when the graph is computed
    if "raster" in arguments:
        raise TypeError("raster: raster_blocks makes the raster; to add its "
                        "marks to a raster of yours, see above")
    _checked_arguments(tracing.flowtrace, field, arguments)
    chunks = _chunks_of(ys, xs)
    shape = field.shape

    def block(yb, xb):
        y = np.array(yb, dtype=np.float64, order="C", copy=True)
        x = np.array(xb, dtype=np.float64, order="C", copy=True)
        _, _, raster = tracing.flowtrace_rasterize(field, y, x, **arguments)
        return raster[None]

    per_chunk = da.map_blocks(
        block, ys, xs, new_axis=[1, 2],
        chunks=((1,) * len(chunks[0]), (shape[0],), (shape[1],)),
        dtype=np.uint8)
    return per_chunk.max(axis=0)


def _tile_bounds(n, parts):
    """[lo, hi) of `parts` nearly equal pieces of range(n)."""
    edges = np.linspace(0, n, parts + 1).round().astype(int)
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]


# Fields loaded in this process by ftle_blocks' tiles, by a token new for
# every ftle_blocks call: a worker reads a lazily loaded series once per
# graph, whatever number of tiles it computes. (A token made of the
# field's id would let a later field, given a freed one's id, take its
# values.)
_loaded_fields = {}
_loading = threading.Lock()


def _axes_and_model(field):
    """The keywords that rebuild `field`'s axes and model around other
    arrays: its spacing and origin (or coords), mesh, radius, periodic
    axes and periods, coast and vertical sense."""
    from .fields import AXIS_NAMES

    axes = (dict(coords=field.coords) if field.spacing is None else
            dict(spacing=field.spacing, origin=field.origin))
    if field.nodes is not None:
        axes = dict(coords=field.coords[:-2] + field.nodes)
    periods = {name: p for name, p in zip(AXIS_NAMES[field.ndim],
                                          field.period) if p is not None}
    return dict(axes, mesh=field.mesh, earth_radius=field.earth_radius,
                periodic=field.periodic or None, period=periods or None,
                boundary=field.boundary, land=field.land,
                z_positive=field.z_positive, velocity=field.velocity)


def _worker_field(field, token):
    if field.in_memory():
        return field
    with _loading:
        loaded = _loaded_fields.get(token)
        if loaded is None:
            _loaded_fields.clear()  # one ftle_blocks graph's field at a time
            from .fields import Field

            arrays = field.window(0, field.n_snapshots)
            if field.steady:
                arrays = [a.reshape(field.shape) for a in arrays]
            loaded = Field(*arrays, times=field.times,
                           **_axes_and_model(field))
            _loaded_fields[token] = loaded
    return loaded


def ftle_blocks(field, t0, *positional, T=None, tiles=2, grid=None,
                delta=None, u="u", v="v", w=None, client=None, **arguments):
    """gk.ftle computed tile by tile over a Dask cluster: a Dask array
    chunked by the tiles that, computed, equals gk.ftle(field, t0, T=T,
    grid=grid, delta=delta, **arguments) bit for bit.

    tiles: how many tiles along each grid axis (one number for all, or one
    per axis in (z, y, x) order). Without delta every tile traces its
    seeds plus a halo of one node along each cut (the neighbours its
    differences read), so the tiles' central differences are those of the
    whole grid; with delta each seed's stencil is its own and no halo is
    needed. The field goes to each worker once: with a distributed client
    (client, or the current one) it is scattered to every worker; a lazily
    loaded series is read whole once per worker process. arguments:
    method, dt, rtol, atol, dt_min, dt_max, max_steps, workers (threads
    per tile), checked now, when the graph is built.
    """
    import dask
    import dask.array as da

    from . import ftle_maps as ftle_module

    T = ftle_module.span_argument(positional, T, "ftle_blocks")
    checked = ftle_module.checked_arguments(field, t0, T, grid, delta,
                                            arguments, dict(u=u, v=v, w=w))
    field, coords, starts, scalar = (checked.field, checked.coords,
                                     checked.starts, checked.scalar)
    ndim = field.ndim
    parts = (tiles,) * ndim if np.ndim(tiles) == 0 else tuple(tiles)
    if len(parts) != ndim or not all(
            isinstance(p, (int, np.integer))
            and not isinstance(p, (bool, np.timedelta64)) and p >= 1
            for p in parts):
        raise ValueError(f"tiles: expected a positive integer or {ndim} of "
                         f"them, one per axis, got {tiles!r}")
    halo = 0 if checked.delta > 0 else 1
    t0_arg = starts[0] if scalar else list(starts)
    lead = () if scalar else (len(starts),)

    if client is None:
        try:
            from distributed import get_client
            client = get_client()
        except (ImportError, ValueError):
            client = None
    shipped = client.scatter(field, broadcast=True, hash=False) \
        if client is not None else dask.delayed(field, pure=True)
    token = uuid.uuid4().hex

    def tile(f, sub, crop):
        f = _worker_field(f, token)
        sigma = ftle_module.ftle(f, t0_arg, T=T, grid=sub, delta=delta,
                                 **arguments)
        return np.ascontiguousarray(sigma[(Ellipsis,) + crop])

    bounds = [_tile_bounds(c.size, min(p, c.size)) for c, p in
              zip(coords, parts)]

    def blocks(axis, chosen):
        if axis == ndim:
            sub, crop, shape = [], [], []
            for a, (lo, hi) in enumerate(chosen):
                first = max(lo - halo, 0)
                last = min(hi + halo, coords[a].size)
                sub.append(coords[a][first:last])
                crop.append(slice(lo - first, hi - first))
                shape.append(hi - lo)
            value = dask.delayed(tile, pure=True)(shipped, sub, tuple(crop))
            return da.from_delayed(value, lead + tuple(shape),
                                   dtype=np.float64)
        return [blocks(axis + 1, chosen + [b]) for b in bounds[axis]]

    # Nested ndim deep: the lists join the last ndim axes, a t0 axis stays.
    sigma = da.block(blocks(0, []))
    if checked.dataset is None:
        return sigma
    # A Dataset gives what gk.ftle gives it: a DataArray, lazy here.
    method = arguments.get("method", "rk4")
    return ftle_module.as_data_array(sigma, checked, grid is None, method)

"""Tracing seeds held in Dask arrays, chunk by chunk.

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

import numpy as np

from . import tracing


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

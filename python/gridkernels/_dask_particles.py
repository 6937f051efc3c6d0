"""Particles advected in blocks over a Dask cluster: advect_blocks and
pathlines_blocks (gk.dask_recipes).

Each block of particles is one gk.advect (or gk.pathlines) call in a task
of its own. The field goes to every worker once (scattered with
broadcast on a distributed client); a lazily opened series (a zarr store
or netCDF files on storage the workers share) travels as its recipe, not
its data, and each task streams it through the windows itself, read with
dask's threads in the worker's process: reads handed to the cluster's
scheduler would queue behind the very tasks that wait for them. Every
particle's result depends only on its own start, so the blocks joined in
order are one local call's results, bit for bit.
"""

import numpy as np

from . import _advect_args, _cell_kind, _checks
from ._streaming import local_reads
from .advection import Advected, Pathlines, advect, pathlines

# The keywords of advect and pathlines a block call takes (progress is
# not among them: the workers have no display of the caller's).
KEYWORDS = dict(method="rk4", dt=None, rtol=1e-6, atol=1e-9, dt_min=None,
                dt_max=None, max_steps=None, workers=1, window=None)


def advect_blocks(field, points, t0, t1, *, blocks=None, client=None,
                  **arguments):
    """gk.advect(field, points, t0, t1, **arguments) with the particles
    split into `blocks` blocks, each advected in a Dask task; returns the
    Advected of one local call, bit for bit.

    blocks: how many blocks (None: one per worker of the client, one
    without a client). client: a distributed Client (None: the current
    one, if any; else the tasks run on dask's configured scheduler).
    arguments: method, dt, rtol, atol, dt_min, dt_max, max_steps, window,
    and workers (threads per block), checked before anything is sent.
    """
    parts = _run(advect, field, points, t0, t1, blocks, client, arguments)
    return Advected(*(np.concatenate(column) for column in zip(*parts)))


def pathlines_blocks(field, points, t0, t1, *, blocks=None, client=None,
                     **arguments):
    """gk.pathlines(field, points, t0, t1, **arguments) with the particles
    split into blocks over a Dask cluster, as advect_blocks does; returns
    the Pathlines of one local call, bit for bit."""
    parts = _run(pathlines, field, points, t0, t1, blocks, client,
                 arguments)
    counts = np.array([p.points.shape[0] for p in parts], dtype=np.int64)
    starts = np.cumsum(counts) - counts
    offsets = np.concatenate([parts[0].offsets[:1]] + [
        p.offsets[1:] + s for p, s in zip(parts, starts)])
    return Pathlines(np.concatenate([p.points for p in parts]),
                     np.concatenate([p.times for p in parts]), offsets,
                     np.concatenate([p.codes for p in parts]),
                     np.concatenate([p.steps for p in parts]))


def _block(function, field, points, t0, t1, keywords):
    """One block's call, in a task: the series read in this process."""
    with local_reads():
        return function(field, points, t0, t1, **keywords)


def _run(function, field, points, t0, t1, blocks, client, arguments):
    """The results of function over the blocks of particles, in order."""
    unknown = sorted(set(arguments) - set(KEYWORDS))
    if unknown:
        raise TypeError(f"{unknown[0]}: not an argument of the block "
                        f"recipes (they take {', '.join(KEYWORDS)})")
    keywords = dict(KEYWORDS, **arguments)
    a = _advect_args.arguments(field, points, t0, t1, progress=False,
                               **keywords)
    # What each block's call takes: the field as given (a CellField
    # itself, not the checks' view of it).
    field = a.field.cells if isinstance(a.field, _cell_kind.CellKind) \
        else a.field
    client = _client(client)
    if blocks is None:
        blocks = 1 if client is None else max(
            1, len(client.scheduler_info()["workers"]))
    blocks = _checks.integer("blocks", blocks, 1, 2**63 - 1)
    n = a.points.shape[0]
    if n == 0:
        return [function(field, a.points, a.t0, a.t1, **keywords)]
    edges = np.linspace(0, n, min(blocks, n) + 1).round().astype(np.int64)
    spans = list(zip(edges[:-1], edges[1:]))
    pieces = [(a.points[lo:hi], a.t0[lo:hi]) for lo, hi in spans]
    if client is None:
        import dask
        tasks = [dask.delayed(_block, pure=False)(function, field, p, s,
                                                  a.t1, keywords)
                 for p, s in pieces]
        return list(dask.compute(*tasks))
    shipped = client.scatter(field, broadcast=True, hash=False)
    futures = [client.submit(_block, function, shipped, p, s, a.t1,
                             keywords, pure=False) for p, s in pieces]
    try:
        return client.gather(futures)
    finally:
        # Nothing stays on the cluster, whether the blocks returned or one
        # of them failed (the others are stopped).
        client.cancel(futures + [shipped])


def _client(client):
    """client, or the current distributed client, or None."""
    if client is not None:
        return client
    try:
        from distributed import get_client
        return get_client()
    except (ImportError, ValueError):
        return None

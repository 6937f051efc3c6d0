"""Building the inputs of the kernels from ordinary grid data."""

import itertools
import math

import numpy as np

from . import _checks
from .tracing import CellField


def cell_field_from_nodes(u, v):
    """The CellField of the bilinear interpolant of node velocities.

    u, v: float64 arrays of shape (n_rows, n_cols), the column and row
    velocity at every grid node. For cell (i, j) with corner values
    U00 = u[i, j], U01 = u[i, j+1], U10 = u[i+1, j], U11 = u[i+1, j+1]:

        u0 = U00, ux = U01 - U00, uy = U10 - U00,
        uxy = ((U11 - U10) - U01) + U00

    and likewise for v. Returns a CellField of new planes.
    """
    u = _checks.array("u", u, np.float64, ndim=2)
    v = _checks.array("v", v, np.float64, ndim=2, shape=u.shape)
    if u.shape[0] < 2 or u.shape[1] < 2:
        raise ValueError(
            f"u, v: expected at least 2 x 2 nodes, got shape {u.shape}"
        )

    def planes(a):
        a00, a01 = a[:-1, :-1], a[:-1, 1:]
        a10, a11 = a[1:, :-1], a[1:, 1:]
        return a00.copy(), a01 - a00, a10 - a00, ((a11 - a10) - a01) + a00

    u0, ux, uy, uxy = planes(u)
    v0, vx, vy, vxy = planes(v)
    return CellField(u0, v0, ux, vx, uy, vy, uxy, vxy)


def connectivities(ndim):
    """The connectivities an ndim-D grid has, ascending: for r = 1..ndim,
    the number of offsets in {-1, 0, 1}^ndim with 1 to r nonzero
    components (none for a 0-D grid)."""
    counts, total = [], 0
    for r in range(1, ndim + 1):
        total += math.comb(ndim, r) * 2**r
        counts.append(total)
    return counts


def checked_connectivity(ndim, connectivity):
    """`connectivity` once shown to be one of an ndim-D grid's."""
    # sg_grid holds 32 bits; the values a grid has are listed below.
    connectivity = _checks.integer("connectivity", connectivity, 0,
                                   _checks.UINT32_MAX)
    if connectivity not in connectivities(ndim):
        raise ValueError(
            f"connectivity: expected one of {connectivities(ndim)} for a "
            f"{ndim}-D grid, got {_checks.shown(connectivity)}"
        )
    return connectivity


def grid_offsets(ndim, connectivity):
    """The neighbour offsets of an ndim-D grid of `connectivity`, in
    row-major order of the offsets: the one list both neighbor_table and
    the library's own grid walk (sg_grid) follow, as a test checks."""
    connectivity = checked_connectivity(ndim, connectivity)
    order = connectivities(ndim).index(connectivity) + 1
    return [o for o in itertools.product((-1, 0, 1), repeat=ndim)
            if 0 < sum(map(abs, o)) <= order]


def neighbor_table(shape, connectivity):
    """The neighbour table of a 1-D, 2-D or 3-D grid of pixels.

    shape: the grid shape, e.g. image.shape. connectivity: 2 (1-D), 4 or 8
    (2-D), 6, 18 or 26 (3-D). Returns a uint64 array of shape
    (pixel count, connectivity): row p lists the flat indices of pixel p's
    neighbours, offsets in row-major order (for 4: up, left, right, down).
    A neighbour that would lie outside the grid is replaced by p itself,
    which the region growing ignores.
    """
    try:
        shape = tuple(_checks.integer("shape", s, 1, 2**62) for s in shape)
    except TypeError:
        raise TypeError(
            f"shape: expected a tuple of positive integers, got "
            f"{_checks.shown(shape)}"
        ) from None
    if not 1 <= len(shape) <= 3:
        raise ValueError(
            f"shape: expected a 1-D, 2-D or 3-D grid, got {len(shape)} axes"
        )
    offsets = grid_offsets(len(shape), connectivity)
    n = math.prod(shape)
    if n * len(offsets) * 8 > np.iinfo(np.intp).max:
        raise ValueError(
            f"shape: a table of {n} x {len(offsets)} entries is larger than "
            "any array can be; grow regions with neighbors=None instead")
    try:
        return offset_table(shape, offsets)
    except MemoryError:
        raise MemoryError(
            f"shape: no memory for the {n} x {len(offsets)} table of a grid "
            f"of shape {shape}; grow regions with neighbors=None "
            "instead") from None


def offset_table(shape, offsets):
    """The table of a grid of `shape` whose pixel p has the neighbours p +
    offset, for each of `offsets` (grid_offsets), p itself where that lies
    outside the grid."""
    n = math.prod(shape)
    coords = np.indices(shape, dtype=np.int64).reshape(len(shape), n)
    self_index = np.arange(n, dtype=np.uint64)
    table = np.empty((n, len(offsets)), dtype=np.uint64)
    for k, offset in enumerate(offsets):
        moved = coords + np.array(offset, dtype=np.int64)[:, None]
        inside = np.all((moved >= 0) & (moved < np.array(shape)[:, None]),
                        axis=0)
        flat = np.ravel_multi_index(
            tuple(np.where(inside, m, 0) for m in moved), shape)
        table[:, k] = np.where(inside, flat.astype(np.uint64), self_index)
    return table

"""The two region-growing exports of libseedgrow."""

import ctypes

import numpy as np

from . import _checks
from ._calls import call
from ._capi import SG_MAX_DIMS, SgGrid
from .grids import checked_connectivity

MAX_SEEDS = 32767


def _outputs(image, labels, mask):
    """Plain views of labels and mask checked against image (None stays
    None)."""
    if labels is not None:
        labels = _checks.array("labels", labels, np.int16, writeable=True,
                               shape=image.shape)
    if mask is not None:
        mask = _checks.array("mask", mask, np.uint8, writeable=True,
                             shape=image.shape)
    return labels, mask


def _seed_pixels(seeds, image):
    """Flat uint64 pixel indices of the seeds.

    seeds: a 1-D uint64 array of flat indices (passed on as a plain view),
    or an (n, image.ndim) integer array of coordinates (converted to a new
    array of flat indices). Either way every seed lies inside the image.
    """
    if isinstance(seeds, np.ndarray) and seeds.ndim == 2:
        seeds = _checks.array("seeds", seeds, seeds.dtype)
        if seeds.dtype.kind not in "iu":
            raise TypeError(
                f"seeds: expected integer coordinates, got dtype {seeds.dtype}"
            )
        if seeds.shape[1] != image.ndim:
            raise ValueError(
                f"seeds: expected an array of shape (n, {image.ndim}) of "
                f"coordinates in the {image.ndim}-D image, got {seeds.shape}"
            )
        _check_seed_count(seeds.shape[0])
        outside = np.any((seeds < 0) | (seeds >= np.array(image.shape)),
                         axis=1)
        if outside.any():
            bad = int(np.flatnonzero(outside)[0])
            raise ValueError(
                f"seeds: seed {bad} at {tuple(seeds[bad].tolist())} lies "
                f"outside the image of shape {image.shape}"
            )
        if seeds.shape[0] == 0 or image.ndim == 0:
            # A 0-d image has one pixel, 0; its coordinates are ().
            return np.zeros(seeds.shape[0], dtype=np.uint64)
        flat = np.ravel_multi_index(tuple(seeds.T.astype(np.intp)),
                                    image.shape)
        return flat.astype(np.uint64)
    seeds = _checks.array("seeds", seeds, np.uint64)
    if seeds.ndim != 1:
        raise ValueError(
            f"seeds: expected a 1-D array of flat indices or an (n, "
            f"{image.ndim}) array of coordinates, got shape {seeds.shape}"
        )
    _check_seed_count(seeds.size)
    _checks.indices_below("seeds", seeds, image.size, "pixels")
    return seeds


def _check_seed_count(n):
    if n > MAX_SEEDS:
        raise ValueError(
            f"seeds: expected at most {MAX_SEEDS} seeds (labels are signed "
            f"16-bit), got {n}"
        )


def _table(neighbors, n_pixels):
    """(entries per pixel, table pointer) of a checked neighbour table."""
    neighbors = _checks.array("neighbors", neighbors, np.uint64, ndim=2)
    if neighbors.shape[0] != n_pixels:
        raise ValueError(
            f"neighbors: expected one row per pixel, {n_pixels} rows, "
            f"got shape {neighbors.shape}"
        )
    n_neighbors = neighbors.shape[1]
    if n_neighbors > 255:
        raise ValueError(
            f"neighbors: expected at most 255 entries per pixel, got "
            f"{n_neighbors}"
        )
    _checks.indices_below("neighbors", neighbors, n_pixels, "pixels")
    return n_neighbors, (neighbors.ctypes.data if n_neighbors else None)


def _adjacency(neighbors, connectivity, image):
    """Where the neighbours come from: a table's (width, pointer), with
    (0, None) for none, or an SgGrid of the image's own shape."""
    if neighbors is not None:
        if connectivity is not None:
            raise ValueError(
                "connectivity: given with a neighbour table, whose rows are "
                "the neighbours already; pass neighbors=None to grow on the "
                "image's grid")
        return _table(neighbors, image.size)
    if image.ndim > SG_MAX_DIMS:
        raise ValueError(
            f"image: a grid has at most {SG_MAX_DIMS} axes, got shape "
            f"{image.shape}; pass a neighbour table")
    if connectivity is None:
        connectivity = 3**image.ndim - 1
    if _checks.integer("connectivity", connectivity, 0,
                       _checks.UINT32_MAX) == 0:
        return 0, None
    grid = SgGrid(ndim=image.ndim, connectivity=checked_connectivity(
        image.ndim, connectivity))
    grid.shape[:image.ndim] = image.shape
    return grid


def _prepare(images, labels, mask, seeds, neighbors, connectivity):
    """Every argument that is an array checked, and the outputs shown to
    share no memory with each other or with any input. images:
    {"image": image} and, for the reference test, "ref_image". Returns
    plain ndarray views of the images, labels and mask (new zeroed ones
    where None was given), the flat seed indices and the adjacency."""
    images = {name: _checks.array(name, a, np.uint8, shape=None
                                  if name == "image" else images["image"].shape)
              for name, a in images.items()}
    image = images["image"]
    labels, mask = _outputs(image, labels, mask)
    pixels = _seed_pixels(seeds, image)
    adjacency = _adjacency(neighbors, connectivity, image)
    # seeds and neighbors passed their checks: both are ndarrays (or None).
    inputs = dict(images, seeds=np.ndarray.view(seeds, np.ndarray))
    if neighbors is not None:
        inputs["neighbors"] = np.ndarray.view(neighbors, np.ndarray)
    _checks.disjoint({"labels": labels, "mask": mask}, inputs)
    if labels is None:
        labels = np.zeros(image.shape, dtype=np.int16)
    if mask is None:
        mask = np.zeros(image.shape, dtype=np.uint8)
    return images, labels, mask, pixels, adjacency


OUT_OF_MEMORY = (
    "out of memory while growing the regions: labels and mask hold the "
    "regions completed before memory ran out, every other pixel its value "
    "from before the call, and no -1 mark")


def _grow_regions(name, images, labels, mask, seeds, neighbors,
                  connectivity, workers, tests):
    """Check everything, then grow through the table or the grid entry
    point of `name` with the test's scalars `tests`. Returns (labels,
    mask)."""
    workers = _checks.workers(workers)
    images, plain_labels, plain_mask, pixels, adjacency = _prepare(
        images, labels, mask, seeds, neighbors, connectivity)
    # The caller's own arrays come back (written through the plain views).
    labels = plain_labels if labels is None else labels
    mask = plain_mask if mask is None else mask
    if pixels.size == 0:
        return labels, mask  # the exports return at once: nothing to grow
    arrays = list(images.values()) + [plain_labels, plain_mask, pixels]
    planes = [a.ctypes.data for a in arrays]
    keep = arrays + [neighbors]
    if isinstance(adjacency, SgGrid):
        call("seedgrow", f"sg_{name}_grid", *planes, pixels.size,
             ctypes.byref(adjacency), *tests, workers=workers, keep=keep,
             out_of_memory=OUT_OF_MEMORY)
    else:
        k, table = adjacency
        call("seedgrow", f"sg_{name}", *planes, table, pixels.size, k,
             *tests, workers=workers, keep=keep, out_of_memory=OUT_OF_MEMORY)
    return labels, mask


def extract_mask(image, seeds, neighbors, contrast, dark_level=0.0, *,
                 labels=None, mask=None, connectivity=None, workers=1):
    """Grow one labelled region per seed, testing the image itself.

    image: uint8 array of any shape, C-contiguous; pixels are its flat
    indices. seeds: 1-D uint64 array of flat pixel indices, or an
    (n, image.ndim) integer array of pixel coordinates; at most 32767.
    neighbors: uint64 array of shape (image.size, k), k <= 255, one row of
    neighbour pixels per pixel (see neighbor_table; any graph works), or
    None to grow on the image's own grid, with no table built:
    connectivity (only with neighbors=None) then counts an inner pixel's
    neighbours, 2 in 1-D, 4 or 8 in 2-D, 6, 18 or 26 in 3-D (in n-D, up
    to 8 axes: the offsets in {-1, 0, 1}^n with at most r nonzero
    components), by default all of them (3**ndim - 1: 8 in 2-D, 26 in
    3-D). The result is that of the table neighbor_table(image.shape,
    connectivity). connectivity=0 means no neighbours: each region is at
    most its seed.
    labels (int16) and mask (uint8): arrays shaped like image, written in
    place; None gives new zeroed ones. They may share no memory with each
    other or with any other argument. A pixel is rejected (labels 0, mask
    1) when image < mean * (1 - c * mean), with c = contrast, or
    contrast * 0.5 while dark_level > mean. contrast and dark_level: real
    numbers (not bools), rounded to 32-bit floats; a finite value beyond
    that range is a ValueError. workers: threads to grow on (-1: one per
    core); the result is the same for every count.

    Out of memory raises MemoryError; labels and mask then hold every
    region completed before memory ran out and, at every other pixel,
    their values from before the call (no -1 marks). Ctrl-C stops the
    growth within a few thousand pixels and raises KeyboardInterrupt with
    labels and mask in the same state: exactly what the call leaves given
    only the seeds of the regions completed. A thread that cannot be
    started raises RuntimeError with nothing written.
    Returns (labels, mask).
    """
    contrast = _checks.real32("contrast", contrast)
    dark_level = _checks.real32("dark_level", dark_level)
    return _grow_regions("extract_mask", {"image": image}, labels, mask,
                         seeds, neighbors, connectivity, workers,
                         (contrast, dark_level))


def extract_mask_er(image, ref_image, seeds, neighbors, contrast, *,
                    labels=None, mask=None, connectivity=None, workers=1):
    """Grow regions as extract_mask does, testing ref_image instead.

    The queue order and the running mean come from image; the value tested
    against the threshold mean * (1 - mean * contrast) comes from
    ref_image (uint8, shaped like image; it may be image itself).
    neighbors, connectivity, workers and failures as for extract_mask.
    Returns (labels, mask).
    """
    contrast = _checks.real32("contrast", contrast)
    return _grow_regions("extract_mask_er",
                         {"image": image, "ref_image": ref_image}, labels,
                         mask, seeds, neighbors, connectivity, workers,
                         (contrast,))

"""The two region-growing exports of libseedgrow."""

import ctypes

import numpy as np

from . import _checks
from ._calls import call
from . import _capi
from ._capi import SG_MAX_DIMS, SgGrid
from .grids import checked_connectivity

# Seeds that int16 labels (the default) and int32 labels can number.
MAX_SEEDS = 32767
MAX_SEEDS_INT32 = 2**31 - 1

# The image types region growing takes, and their codes in sg_grow_typed.
IMAGE_TYPES = {
    np.dtype(np.uint8): _capi.SG_UINT8,
    np.dtype(np.uint16): _capi.SG_UINT16,
    np.dtype(np.int16): _capi.SG_INT16,
    np.dtype(np.float32): _capi.SG_FLOAT32,
}
LABEL_TYPES = {
    np.dtype(np.int16): _capi.SG_LABELS_INT16,
    np.dtype(np.int32): _capi.SG_LABELS_INT32,
}


def _image_dtype(image):
    """The dtype of `image`, one of IMAGE_TYPES."""
    if not isinstance(image, np.ndarray):
        raise TypeError(
            f"image: expected a numpy array of dtype uint8, uint16, int16 or "
            f"float32, got {type(image).__name__}")
    dtype = image.dtype
    if dtype in IMAGE_TYPES:
        return dtype
    if dtype.kind == "c":
        hint = "complex values have no brightness order; pass a real part"
    elif dtype == np.float16:
        hint = "convert it with image.astype(np.float32)"
    elif dtype.kind == "f":
        hint = "convert it with image.astype(np.float32)"
    else:
        hint = "convert it to one of these"
    raise TypeError(
        f"image: expected dtype uint8, uint16, int16 or float32, got {dtype} "
        f"({hint})")


def _checked_images(images):
    """Plain views of image and ref_image, both of the image's dtype."""
    dtype = _image_dtype(images["image"])
    image = _checks.array("image", images["image"], dtype)
    checked = {"image": image}
    if "ref_image" in images:
        ref = images["ref_image"]
        if isinstance(ref, np.ndarray) and ref.dtype != dtype:
            raise TypeError(
                f"ref_image: expected dtype {dtype}, the dtype of image, got "
                f"{ref.dtype} (the two images are compared on one scale)")
        checked["ref_image"] = _checks.array("ref_image", ref, dtype,
                                             shape=image.shape)
    return checked


def _labels_dtype(labels, labels_dtype, n_seeds):
    """The labels' dtype: labels_dtype if given, else that of the caller's
    labels, else int32 when there are more seeds than int16 labels hold,
    else int16."""
    if labels_dtype is not None:
        try:
            asked = np.dtype(labels_dtype)
        except TypeError:
            asked = None
        if asked not in LABEL_TYPES:
            raise TypeError(
                f"labels_dtype: expected np.int16 or np.int32, got "
                f"{_checks.shown(labels_dtype)}")
        if isinstance(labels, np.ndarray) and labels.dtype != asked:
            raise TypeError(
                f"labels: expected dtype {asked} (labels_dtype), got "
                f"{labels.dtype}")
        dtype = asked
    elif isinstance(labels, np.ndarray) and labels.dtype in LABEL_TYPES:
        dtype = labels.dtype
    elif labels is not None:
        dtype = np.dtype(np.int16)  # the check of labels names its fault
    else:
        dtype = np.dtype(np.int32 if n_seeds > MAX_SEEDS else np.int16)
    if dtype == np.int16 and n_seeds > MAX_SEEDS:
        raise ValueError(
            f"seeds: int16 labels hold at most {MAX_SEEDS} regions, got "
            f"{n_seeds} seeds (pass int32 labels, or labels_dtype=np.int32)")
    return dtype


def _outputs(image, labels, mask, labels_dtype):
    """Plain views of labels and mask checked against image (None stays
    None)."""
    if labels is not None:
        if (isinstance(labels, np.ndarray) and labels.dtype not in LABEL_TYPES):
            raise TypeError(
                f"labels: expected dtype int16 or int32, got {labels.dtype}")
        labels = _checks.array("labels", labels, labels_dtype, writeable=True,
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
    if n > MAX_SEEDS_INT32:
        raise ValueError(
            f"seeds: expected at most {MAX_SEEDS_INT32} seeds (labels are "
            f"at most signed 32-bit), got {n}"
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


def _prepare(images, labels, mask, seeds, neighbors, connectivity,
             labels_dtype):
    """Every argument that is an array checked, and the outputs shown to
    share no memory with each other or with any input. images:
    {"image": image} and, for the reference test, "ref_image". Returns
    plain ndarray views of the images, labels and mask (new zeroed ones
    where None was given), the flat seed indices and the adjacency."""
    images = _checked_images(images)
    image = images["image"]
    pixels = _seed_pixels(seeds, image)
    labels_dtype = _labels_dtype(labels, labels_dtype, pixels.size)
    labels, mask = _outputs(image, labels, mask, labels_dtype)
    adjacency = _adjacency(neighbors, connectivity, image)
    # seeds and neighbors passed their checks: both are ndarrays (or None).
    inputs = dict(images, seeds=np.ndarray.view(seeds, np.ndarray))
    if neighbors is not None:
        inputs["neighbors"] = np.ndarray.view(neighbors, np.ndarray)
    _checks.disjoint({"labels": labels, "mask": mask}, inputs)
    if labels is None:
        labels = np.zeros(image.shape, dtype=labels_dtype)
    if mask is None:
        mask = np.zeros(image.shape, dtype=np.uint8)
    return images, labels, mask, pixels, adjacency


OUT_OF_MEMORY = (
    "out of memory while growing the regions: labels and mask hold the "
    "regions completed before memory ran out, every other pixel its value "
    "from before the call, and no -1 mark")


def _neighbourhood(adjacency):
    """The sg_neighbourhood of a checked adjacency."""
    nb = _capi.SgNeighbourhood()
    if isinstance(adjacency, SgGrid):
        nb.kind = _capi.SG_NEIGHBOURS_GRID
        nb.grid = adjacency
    else:
        nb.kind = _capi.SG_NEIGHBOURS_TABLE
        nb.n_neighbors, nb.neighbors = adjacency
    return nb


def _grow_regions(images, labels, mask, seeds, neighbors, connectivity,
                  workers, contrast, dark_level, labels_dtype):
    """Check everything, then grow through sg_grow_typed with the image's
    own test (images {"image": ...}) or the reference image's. Returns
    (labels, mask)."""
    workers = _checks.workers(workers)
    images, plain_labels, plain_mask, pixels, adjacency = _prepare(
        images, labels, mask, seeds, neighbors, connectivity, labels_dtype)
    # The caller's own arrays come back (written through the plain views).
    labels = plain_labels if labels is None else labels
    mask = plain_mask if mask is None else mask
    if pixels.size == 0:
        return labels, mask  # the exports return at once: nothing to grow
    arrays = list(images.values()) + [plain_labels, plain_mask, pixels]
    keep = arrays + [neighbors]
    image = images["image"]
    ref_image = images.get("ref_image")
    test = _capi.SgTest(
        kind=_capi.SG_TEST_IMAGE if ref_image is None
        else _capi.SG_TEST_REFERENCE, contrast=contrast,
        dark_level=dark_level,
        ref_image=None if ref_image is None else ref_image.ctypes.data)
    nb = _neighbourhood(adjacency)
    call("seedgrow", "sg_grow_typed", image.ctypes.data,
         IMAGE_TYPES[image.dtype], ctypes.byref(nb), ctypes.byref(test),
         plain_labels.ctypes.data, LABEL_TYPES[plain_labels.dtype],
         plain_mask.ctypes.data, pixels.ctypes.data, pixels.size,
         workers=workers, keep=keep + [nb, test],
         out_of_memory=OUT_OF_MEMORY)
    return labels, mask


def _contrast(value):
    """contrast as a 32-bit float: a NaN would accept every pixel."""
    contrast = _checks.real32("contrast", value)
    if contrast != contrast:
        raise ValueError(
            "contrast: got NaN, which makes every threshold NaN, so every "
            "examined pixel would be accepted; pass a number")
    return contrast


def extract_mask(image, seeds, neighbors, contrast, dark_level=0.0, *,
                 labels=None, mask=None, connectivity=None, workers=1,
                 labels_dtype=None):
    """Grow one labelled region per seed, testing the image itself.

    image: array of any shape, C-contiguous, of dtype uint8, uint16, int16
    or float32; pixels are its flat indices. Every type grows in the same
    order (the brightest candidate first, equal values: the higher pixel
    index first) with the same test, its running sum kept exactly (an
    integer for the integer types, a double for float32), so an image
    holding 8-bit values gives the same regions in every type. A NaN pixel
    of a float32 image is never examined: it is not queued, keeps its
    labels and mask, and a seed on it gives an empty region.
    seeds: 1-D uint64 array of flat pixel indices, or an (n, image.ndim)
    integer array of pixel coordinates.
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
    labels (int16 or int32) and mask (uint8): arrays shaped like image,
    written in place; None gives new zeroed ones, of labels_dtype
    (np.int16 or np.int32) when given, else int32 when there are more than
    32767 seeds (MAX_SEEDS, what int16 labels hold) and int16 otherwise.
    int32 labels take up to 2**31 - 1 seeds. They may share no memory
    with each other or with any other argument. A pixel is rejected
    (labels 0, mask 1) when image < mean * (1 - c * mean), with
    c = contrast, or contrast * 0.5 while dark_level > mean. contrast and
    dark_level: real numbers (not bools), rounded to 32-bit floats; a
    finite value beyond that range, or a NaN contrast, is a ValueError.
    workers: threads to grow on (-1: one per core); the result is the same
    for every count.

    Out of memory raises MemoryError; labels and mask then hold every
    region completed before memory ran out and, at every other pixel,
    their values from before the call (no -1 marks). Ctrl-C stops the
    growth within a few thousand pixels and raises KeyboardInterrupt with
    labels and mask in the same state: exactly what the call leaves given
    only the seeds of the regions completed. A thread that cannot be
    started raises RuntimeError with nothing written.
    Returns (labels, mask).
    """
    contrast = _contrast(contrast)
    dark_level = _checks.real32("dark_level", dark_level)
    return _grow_regions({"image": image}, labels, mask, seeds, neighbors,
                         connectivity, workers, contrast, dark_level,
                         labels_dtype)


def extract_mask_er(image, ref_image, seeds, neighbors, contrast, *,
                    labels=None, mask=None, connectivity=None, workers=1,
                    labels_dtype=None):
    """Grow regions as extract_mask does, testing ref_image instead.

    The queue order and the running mean come from image; the value tested
    against the threshold mean * (1 - mean * contrast) comes from
    ref_image (of image's dtype and shape; it may be image itself; a NaN
    in it accepts). neighbors, connectivity, workers, labels, labels_dtype
    and failures as for extract_mask.
    Returns (labels, mask).
    """
    contrast = _contrast(contrast)
    return _grow_regions({"image": image, "ref_image": ref_image}, labels,
                         mask, seeds, neighbors, connectivity, workers,
                         contrast, 0.0, labels_dtype)

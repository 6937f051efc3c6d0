"""The two region-growing exports of libseedgrow."""

import numpy as np

from . import _checks
from ._loader import library

MAX_SEEDS = 32767


def _common(image, labels, mask, seeds, neighbors):
    _checks.array("image", image, np.uint8)
    n_pixels = image.size
    if labels is None:
        labels = np.zeros(image.shape, dtype=np.int16)
    else:
        _checks.array("labels", labels, np.int16, writeable=True,
                      shape=image.shape)
    if mask is None:
        mask = np.zeros(image.shape, dtype=np.uint8)
    else:
        _checks.array("mask", mask, np.uint8, writeable=True,
                      shape=image.shape)
    _checks.array("seeds", seeds, np.uint64, ndim=1)
    if seeds.size > MAX_SEEDS:
        raise ValueError(
            f"seeds: expected at most {MAX_SEEDS} seeds (labels are signed "
            f"16-bit), got {seeds.size}"
        )
    _checks.indices_below("seeds", seeds, n_pixels, "pixels")
    if neighbors is None:
        n_neighbors = 0
        neighbors_ptr = None
    else:
        _checks.array("neighbors", neighbors, np.uint64, ndim=2)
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
        neighbors_ptr = neighbors.ctypes.data if n_neighbors else None
    _checks.no_overlap("labels", labels, "mask", mask)
    return labels, mask, n_neighbors, neighbors_ptr


def extract_mask(image, seeds, neighbors, contrast, dark_level=0.0, *,
                 labels=None, mask=None):
    """Grow one labelled region per seed, testing the image itself.

    image: uint8 array of any shape, C-contiguous; pixels are its flat
    indices. seeds: 1-D uint64 array of flat pixel indices, at most 32767.
    neighbors: uint64 array of shape (image.size, k), k <= 255, one row of
    neighbour pixels per pixel (see neighbor_table), or None for no
    neighbours. labels (int16) and mask (uint8): arrays shaped like image,
    written in place; None gives new zeroed ones. A pixel is rejected
    (labels 0, mask 1) when image < mean * (1 - c * mean), with c =
    contrast, or contrast * 0.5 while dark_level > mean.
    Returns (labels, mask).
    """
    labels, mask, k, nbr = _common(image, labels, mask, seeds, neighbors)
    contrast = _checks.real("contrast", contrast)
    dark_level = _checks.real("dark_level", dark_level)
    library("seedgrow").extract_mask(
        image.ctypes.data, labels.ctypes.data, mask.ctypes.data,
        seeds.ctypes.data, nbr, seeds.size, k, contrast, dark_level)
    return labels, mask


def extract_mask_er(image, ref_image, seeds, neighbors, contrast, *,
                    labels=None, mask=None):
    """Grow regions as extract_mask does, testing ref_image instead.

    The queue order and the running mean come from image; the value tested
    against the threshold mean * (1 - mean * contrast) comes from
    ref_image (uint8, shaped like image). Returns (labels, mask).
    """
    labels, mask, k, nbr = _common(image, labels, mask, seeds, neighbors)
    _checks.array("ref_image", ref_image, np.uint8, shape=image.shape)
    contrast = _checks.real("contrast", contrast)
    library("seedgrow").extract_mask_er(
        image.ctypes.data, ref_image.ctypes.data, labels.ctypes.data,
        mask.ctypes.data, seeds.ctypes.data, nbr, seeds.size, k, contrast)
    return labels, mask

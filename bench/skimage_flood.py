#!/usr/bin/python3
"""Region growing on the implicit grid beside scikit-image's flood fill, on
the same image, per examined pixel.

Usage: /usr/bin/python3 bench/skimage_flood.py [LIBSEEDGROW] [--side N] [--reps N]

The image is a blob image like the benchmarks' W4 (Gaussian blobs on a dim
background plus uniform noise in [-10, 10]) with seeds on a regular 8 x 8
lattice. libseedgrow's sg_extract_mask_grid (8-connected, contrast 2^-10)
grows all 64 regions in one call; skimage.segmentation.flood fills from
each seed in turn (connectivity 2, i.e. 8-connected, a tolerance of 20
around the seed's value). Examined pixels: labelled plus rejected for
region growing; filled plus the pixels next to a fill that it did not take
for the flood fill (each was looked at and refused). Times are the best
wall time of the repetitions, each method timed in turn in one process.
scikit-image is used here only, never by the library.
"""

import argparse
import ctypes
import sys
import time

import numpy as np
from scipy import ndimage
from skimage.segmentation import flood


class Grid(ctypes.Structure):
    _fields_ = [("ndim", ctypes.c_uint32), ("connectivity", ctypes.c_uint32),
                ("shape", ctypes.c_uint64 * 8)]


def blob_image(side, rng):
    yy, xx = np.mgrid[0:side, 0:side].astype(np.float64)
    level = np.full((side, side), 30.0)
    for _ in range(48):
        cy, cx = rng.uniform(0, side, 2)
        sigma = side / 40 + rng.uniform() * (side / 12 - side / 40)
        amplitude = 100 + rng.uniform() * 90
        level += amplitude * np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * sigma * sigma))
    noise = rng.integers(-10, 11, size=(side, side))
    return np.clip(np.rint(level) + noise, 0, 255).astype(np.uint8)


def lattice_seeds(side, per_side):
    at = [(2 * i + 1) * side // (2 * per_side) for i in range(per_side)]
    return [(r, c) for r in at for c in at]


def best_of(reps, fn):
    best = float("inf")
    result = None
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", nargs="?", default="build/libseedgrow.so")
    parser.add_argument("--side", type=int, default=2048)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args(argv[1:])

    lib = ctypes.CDLL(args.library)
    grow = lib.sg_extract_mask_grid
    grow.restype = ctypes.c_int32
    grow.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                     ctypes.c_uint32, ctypes.POINTER(Grid), ctypes.c_float, ctypes.c_float,
                     ctypes.c_void_p]

    side = args.side
    image = blob_image(side, np.random.default_rng(0xB10B5))
    seeds = lattice_seeds(side, 8)
    flat_seeds = np.array([r * side + c for r, c in seeds], dtype=np.uint64)
    grid = Grid(2, 8, (ctypes.c_uint64 * 8)(side, side))
    labels = np.zeros((side, side), np.int16)
    mask = np.zeros((side, side), np.uint8)

    def region_growing():
        labels.fill(0)
        mask.fill(0)
        status = grow(image.ctypes.data, labels.ctypes.data, mask.ctypes.data,
                      flat_seeds.ctypes.data, len(seeds), ctypes.byref(grid),
                      2.0 ** -10, 0.0, None)
        if status != 0:
            raise RuntimeError(f"sg_extract_mask_grid returned {status}")
        return int(np.count_nonzero(labels > 0) + np.count_nonzero(mask))

    def flood_fill():
        filled = np.zeros((side, side), bool)
        for seed in seeds:
            if not filled[seed]:
                filled |= flood(image, seed, connectivity=2, tolerance=20)
        return filled

    t_grow, grown = best_of(args.reps, region_growing)
    t_flood, filled = best_of(args.reps, flood_fill)
    ring = ndimage.binary_dilation(filled, structure=np.ones((3, 3), bool)) & ~filled
    looked_at = int(filled.sum() + ring.sum())

    print(f"image {side} x {side}, {len(seeds)} seeds, best of {args.reps}")
    print("| method | wall ms | examined pixels | ns per examined pixel |")
    print("|---|---:|---:|---:|")
    print(f"| sg_extract_mask_grid, 8-connected | {1e3 * t_grow:.1f} | {grown} "
          f"| {1e9 * t_grow / grown:.1f} |")
    print(f"| skimage.segmentation.flood, connectivity 2 | {1e3 * t_flood:.1f} | {looked_at} "
          f"| {1e9 * t_flood / looked_at:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

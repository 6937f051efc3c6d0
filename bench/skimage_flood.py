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
for the flood fill (each was looked at and refused). The two methods run
in turn, repetition after repetition, in one process; each row gives the
median and the best of the repetitions, wall time and the process's CPU
time (both run on one thread).
scikit-image is used here only, never by the library.
"""

import argparse
import ctypes
import statistics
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


def interleaved(reps, fns):
    """Runs the functions in turn, reps times; per function the wall and
    CPU seconds of every run and the last result."""
    walls = [[] for _ in fns]
    cpus = [[] for _ in fns]
    results = [None for _ in fns]
    for _ in range(reps):
        for k, fn in enumerate(fns):
            wall, cpu = time.perf_counter(), time.process_time()
            results[k] = fn()
            cpus[k].append(time.process_time() - cpu)
            walls[k].append(time.perf_counter() - wall)
    return walls, cpus, results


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

    walls, cpus, (grown, filled) = interleaved(args.reps, [region_growing, flood_fill])
    ring = ndimage.binary_dilation(filled, structure=np.ones((3, 3), bool)) & ~filled
    looked_at = int(filled.sum() + ring.sum())

    print(f"image {side} x {side}, {len(seeds)} seeds, {args.reps} repetitions in turn,"
          " median (best)")
    print("| method | wall ms | CPU ms | examined pixels | ns per examined pixel (CPU) |")
    print("|---|---:|---:|---:|---:|")
    rows = [("sg_extract_mask_grid, 8-connected", grown),
            ("skimage.segmentation.flood, connectivity 2", looked_at)]
    per_pixel = []
    for (name, examined), wall, cpu in zip(rows, walls, cpus):
        per_pixel.append(1e9 * statistics.median(cpu) / examined)
        print(f"| {name} | {1e3 * statistics.median(wall):.1f} ({1e3 * min(wall):.1f}) "
              f"| {1e3 * statistics.median(cpu):.1f} ({1e3 * min(cpu):.1f}) | {examined} "
              f"| {per_pixel[-1]:.1f} ({1e9 * min(cpu) / examined:.1f}) |")
    print(f"flood fill / region growing, CPU per examined pixel: {per_pixel[1] / per_pixel[0]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

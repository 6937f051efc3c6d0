#!/usr/bin/python3
"""Region growing on a 512^3 uint16 CT-like volume beside scikit-image's
flood fill (and ITK's ConnectedThreshold when its program is built), on
the same volume and seeds, per examined voxel.

Usage: /usr/bin/python3 bench/ct_volume_vs_flood.py [LIBSEEDGROW]
           [--side N] [--reps N] [--itk PROGRAM]

The volume: a few bright organs (ellipsoids of about 1300, HU + 1024) on a
background of about 1000, both with uniform integer noise in [-25, 25];
6-connected; one seed at each organ's centre. libseedgrow's sg_grow_typed
(uint16 image, int16 labels, contrast 2^-13, which keeps the organs and
rejects the background) grows all regions in one call on one thread;
skimage.segmentation.flood fills from each seed in turn (connectivity 1,
tolerance 60 around the seed's value). ITK (--itk, the program
bench/itk_connected_threshold built against Debian's libinsighttoolkit5-dev)
reads the same volume from a raw file and runs ConnectedThreshold with all
seeds and the band [1150, 65535], timing only the filter's Update().
Examined voxels: labelled plus rejected for region growing; filled plus
the voxels next to a fill that it did not take for the flood fill and ITK
(each was looked at and refused). The methods run in turn, repetition
after repetition; each row gives the median and the best, wall time and
the process's CPU time (one thread each; ITK's figures are its own).
scikit-image and ITK are used here only, never by the library.
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage
from skimage.segmentation import flood

SG_UINT16, SG_LABELS_INT16, SG_NEIGHBOURS_GRID, SG_TEST_IMAGE = 2, 1, 2, 1

# (centre z, y, x, radii z, y, x) as fractions of the side.
ORGANS = [(0.5, 0.45, 0.35, 0.2, 0.16, 0.12), (0.45, 0.55, 0.7, 0.12, 0.1, 0.08),
          (0.3, 0.3, 0.6, 0.1, 0.1, 0.1), (0.7, 0.65, 0.4, 0.08, 0.14, 0.06)]


class Grid(ctypes.Structure):
    _fields_ = [("ndim", ctypes.c_uint32), ("connectivity", ctypes.c_uint32),
                ("shape", ctypes.c_uint64 * 8)]


class Neighbourhood(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_uint32), ("n_neighbors", ctypes.c_uint32),
                ("neighbors", ctypes.c_void_p), ("grid", Grid)]


class Test(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_uint32), ("contrast", ctypes.c_float),
                ("dark_level", ctypes.c_float), ("ref_image", ctypes.c_void_p)]


def ct_volume(side, rng):
    """The volume, made slab by slab (no float copy of the whole)."""
    volume = np.empty((side, side, side), np.uint16)
    y, x = np.mgrid[0:side, 0:side] / side
    for z in range(side):
        level = np.full((side, side), 1000, np.int32)
        for cz, cy, cx, rz, ry, rx in ORGANS:
            inside = (((z / side - cz) / rz) ** 2 + ((y - cy) / ry) ** 2
                      + ((x - cx) / rx) ** 2) < 1
            level[inside] = 1300
        volume[z] = level + rng.integers(-25, 26, (side, side))
    return volume


def organ_seeds(side):
    return [tuple(int(c * side) for c in organ[:3]) for organ in ORGANS]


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


def looked_at(filled):
    """Filled voxels and the 6-connected ring around them."""
    ring = ndimage.binary_dilation(filled, structure=ndimage.generate_binary_structure(3, 1))
    return int(filled.sum() + (ring & ~filled).sum())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", nargs="?", default="build/libseedgrow.so")
    parser.add_argument("--side", type=int, default=512)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--itk", default=None, help="the itk_connected_threshold program")
    args = parser.parse_args(argv[1:])

    lib = ctypes.CDLL(args.library)
    grow = lib.sg_grow_typed
    grow.restype = ctypes.c_int32
    grow.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p,
                     ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p,
                     ctypes.c_uint32, ctypes.c_void_p]

    side = args.side
    volume = ct_volume(side, np.random.default_rng(0xC7))
    seeds = organ_seeds(side)
    flat_seeds = np.array([np.ravel_multi_index(s, volume.shape) for s in seeds], np.uint64)
    nb = Neighbourhood(SG_NEIGHBOURS_GRID, 0, None,
                       Grid(3, 6, (ctypes.c_uint64 * 8)(side, side, side)))
    test = Test(SG_TEST_IMAGE, 2.0 ** -13, 0.0, None)
    labels = np.zeros(volume.shape, np.int16)
    mask = np.zeros(volume.shape, np.uint8)

    def region_growing():
        status = grow(volume.ctypes.data, SG_UINT16, ctypes.byref(nb), ctypes.byref(test),
                      labels.ctypes.data, SG_LABELS_INT16, mask.ctypes.data,
                      flat_seeds.ctypes.data, len(seeds), None)
        if status != 0:
            raise RuntimeError(f"sg_grow_typed returned {status}")
        return None

    def flood_fill():
        filled = np.zeros(volume.shape, bool)
        for seed in seeds:
            if not filled[seed]:
                filled |= flood(volume, seed, connectivity=1, tolerance=60)
        return filled

    def reset():
        labels.fill(0)
        mask.fill(0)

    walls, cpus = [[], []], [[], []]
    filled = None
    for _ in range(args.reps):
        reset()
        w, c, _ = interleaved(1, [region_growing])
        walls[0] += w[0]
        cpus[0] += c[0]
        w, c, (filled,) = interleaved(1, [flood_fill])
        walls[1] += w[0]
        cpus[1] += c[0]
    grown = int(np.count_nonzero(labels > 0) + np.count_nonzero(mask))
    rows = [("sg_grow_typed uint16, 6-connected", grown, walls[0], cpus[0]),
            ("skimage.segmentation.flood, connectivity 1", looked_at(filled), walls[1], cpus[1])]

    if args.itk:
        with tempfile.TemporaryDirectory() as folder:
            raw = os.path.join(folder, "volume.raw")
            volume.tofile(raw)
            command = [args.itk, raw, str(side), str(args.reps), "1150", "65535"]
            for s in seeds:
                command += [str(v) for v in s]
            out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
            itk_walls, itk_cpus, itk_filled = [], [], None
            for line in out.splitlines():
                if line.startswith("run "):
                    _, wall, cpu = line.split()
                    itk_walls.append(float(wall))
                    itk_cpus.append(float(cpu))
            itk_filled = np.fromfile(os.path.join(folder, "volume.raw.out"), np.uint8)
            itk_filled = itk_filled.reshape(volume.shape) != 0
            rows.append(("ITK ConnectedThreshold, face-connected", looked_at(itk_filled),
                         itk_walls, itk_cpus))

    print(f"volume {side}^3 uint16, {len(seeds)} seeds, {args.reps} repetitions in turn,"
          " median (best)")
    print("| method | wall ms | CPU ms | examined voxels | ns per examined voxel (CPU) |")
    print("|---|---:|---:|---:|---:|")
    per_voxel = []
    for name, examined, wall, cpu in rows:
        per_voxel.append(1e9 * statistics.median(cpu) / examined)
        print(f"| {name} | {1e3 * statistics.median(wall):.1f} ({1e3 * min(wall):.1f}) "
              f"| {1e3 * statistics.median(cpu):.1f} ({1e3 * min(cpu):.1f}) | {examined} "
              f"| {per_voxel[-1]:.1f} ({1e9 * min(cpu) / examined:.1f}) |")
    for (name, *_), cost in zip(rows[1:], per_voxel[1:]):
        print(f"{name.split(',')[0]} / region growing, CPU per examined voxel: "
              f"{cost / per_voxel[0]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Streamlines and regions drawn with gridkernels.plot (needs matplotlib).

1. A double gyre on 201 x 401 nodes (the C++ demo's field): a grid of
   seeds traced both ways with Heun's method, every trajectory drawn as
   computed, coloured by speed with an arrow each, over the field's speed:
   streamlines.png.
2. A synthetic image of bright blobs on a noisy background split with
   extract_mask, one seed per blob: regions_overlay.png shows the input and
   the regions, with the rejected pixels that bound them in red.

Usage: python3 examples/streamlines.py [output-folder]   (default out/demo)
The package must be importable (PYTHONPATH=<build>/python, or the source
package with GRIDKERNELS_LIBRARY_DIR=<folder of the libraries>).
"""

import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import gridkernels as gk  # noqa: E402
from gridkernels import plot  # noqa: E402


def double_gyre(n_rows=201, n_cols=401, amplitude=10.0):
    y, x = np.indices((n_rows, n_cols), dtype=np.float64)
    f = 2.0 * x / (n_cols - 1)
    g = y / (n_rows - 1)
    u = -np.pi * amplitude * np.sin(np.pi * f) * np.cos(np.pi * g)
    v = np.pi * amplitude * np.cos(np.pi * f) * np.sin(np.pi * g)
    return gk.cell_field_from_nodes(u, v)


def orbit_seeds(field, per_gyre):
    """Seeds on closed orbits from near either gyre's centre out to its
    edge, each at another angle so that the arrows do not line up:
    (n, 2) y, x."""
    centre_y = (field.n_rows - 1) / 2
    quarter = (field.n_cols - 1) / 4
    radius = np.linspace(0.06, 0.96, per_gyre) * centre_y
    angle = np.arange(per_gyre) * 2.39996  # the golden angle
    dy, dx = radius * np.sin(angle), radius * np.cos(angle)
    seeds = [np.column_stack([centre_y + dy, cx + dx])
             for cx in (quarter, 3 * quarter)]
    return np.concatenate(seeds)


def streamlines_figure(path):
    field = double_gyre()
    seeds = orbit_seeds(field, 14)
    figure, ax = plt.subplots(figsize=(11, 5.8), layout="constrained")
    plot.speed(ax, field, cmap="gray", alpha=0.9)
    start = time.perf_counter()
    art = plot.streamplot(ax, field, seeds, step=0.5, max_steps=3000,
                          tol=1e-3, workers=-1,
                          cmap="plasma", linewidth=1.2, arrowsize=1.6)
    seconds = time.perf_counter() - start
    ax.set_xlim(-0.5, field.n_cols - 0.5)
    ax.set_ylim(field.n_rows - 0.5, -0.5)
    ax.set_aspect("equal")
    ax.set_xlabel("x (column)")
    ax.set_ylabel("y (row)")
    lines = art.streamlines
    ax.set_title(f"double gyre over its speed (grey, dark is slow): "
                 f"{len(lines)} seeds, Heun tol 1e-3, "
                 f"{len(lines.points)} positions")
    figure.colorbar(art.lines, ax=ax, shrink=0.8, label="speed")
    figure.savefig(path, dpi=110)
    plt.close(figure)
    reasons, counts = np.unique(lines.reasons, return_counts=True)
    print(f"  streamplot: {len(lines)} lines, {len(lines.points)} positions,"
          f" traced and drawn in {1000 * seconds:.1f} ms; ends: "
          + ", ".join(f"{n} {r}" for r, n in zip(reasons, counts)))


def blob_image(height=240, width=320, seed=20240601):
    """Bright blobs (row, col, radius, peak) on a dark noisy background."""
    blobs = [(60, 70, 34, 225), (70, 200, 22, 180), (170, 90, 28, 150),
             (165, 235, 40, 205), (40, 285, 14, 240), (205, 20, 12, 170),
             (120, 150, 10, 120)]
    r, c = np.indices((height, width), dtype=np.float64)
    value = np.full((height, width), 40.0)
    for row, col, radius, peak in blobs:
        d = np.hypot(r - row, c - col)
        value = np.maximum(value,
                           40 + (peak - 40) / (1 + np.exp((d - radius) / 2.5)))
    value += np.random.default_rng(seed).integers(-20, 21, value.shape)
    image = np.clip(value, 0, 255).astype(np.uint8)
    seeds = np.array([row * width + col for row, col, _, _ in blobs],
                     dtype=np.uint64)
    return image, seeds


def regions_figure(path):
    image, seeds = blob_image()
    start = time.perf_counter()
    labels, mask = gk.extract_mask(image, seeds,
                                   gk.neighbor_table(image.shape, 8), 0.002,
                                   100.0)
    seconds = time.perf_counter() - start
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.4),
                                         layout="constrained")
    left.imshow(image, cmap="gray", vmin=0, vmax=255)
    left.set_title("input image")
    plot.regions(right, image, labels, mask)
    right.set_title(f"{len(seeds)} regions, rejected pixels in red")
    for ax in (left, right):
        ax.set_axis_off()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    print(f"  extract_mask: {len(seeds)} seeds, {(labels > 0).sum()} pixels "
          f"in regions, {int(mask.sum())} rejected, {1000 * seconds:.1f} ms "
          "with the table")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join("out", "demo")
    os.makedirs(folder, exist_ok=True)
    streamlines_figure(os.path.join(folder, "streamlines.png"))
    regions_figure(os.path.join(folder, "regions_overlay.png"))
    print(f"  wrote {folder}/streamlines.png and {folder}/regions_overlay.png")


if __name__ == "__main__":
    main()

"""Pathlines through velocity given at grid nodes, drawn with
gridkernels.plot.pathlines (needs matplotlib).

1. The unsteady double gyre (A = 0.1, eps = 0.25, omega = 2 pi / 10 on
   [0, 2] x [0, 1]) sampled on 201 x 101 nodes every 0.1 time units as
   float32 snapshots: two rings of particles released at t = 0 around the
   gyres' centres and followed with RK4 to t = 15, coloured by time, their
   final positions as dots, over the vorticity at t = 0: pathlines.png.
2. A steady ABC flow on 72^3 nodes traced with Dormand-Prince 5(4),
   drawn on 3-D axes: pathlines_3d.png.

Usage: python3 examples/pathlines.py [output-folder]   (default out/demo)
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

A, EPS, OMEGA = 0.1, 0.25, 2 * np.pi / 10


def double_gyre(nx=201, ny=101, dt=0.1, t_end=20.0):
    """u, v at the nodes, shaped (time, y, x), float32; times; y; x."""
    t = np.arange(0.0, t_end + dt / 2, dt)
    y = np.linspace(0.0, 1.0, ny)
    x = np.linspace(0.0, 2.0, nx)
    tt, yy, xx = np.meshgrid(t, y, x, indexing="ij", sparse=True)
    s = EPS * np.sin(OMEGA * tt)
    f = s * xx**2 + (1 - 2 * s) * xx
    u = -np.pi * A * np.sin(np.pi * f) * np.cos(np.pi * yy)
    v = np.pi * A * np.cos(np.pi * f) * np.sin(np.pi * yy) * \
        (2 * s * xx + (1 - 2 * s))
    return u.astype(np.float32), v.astype(np.float32), t, y, x


def ring(centre, radius, n):
    """n release points on a circle around centre (y, x)."""
    angle = np.linspace(0.0, 2 * np.pi, n, endpoint=False)
    return np.column_stack([centre[0] + radius * np.sin(angle),
                            centre[1] + radius * np.cos(angle)])


BACKGROUND = "#0d0f1a"


def dark(figure, ax, colorbar):
    figure.patch.set_facecolor(BACKGROUND)
    ax.set_facecolor(BACKGROUND)
    for spine in ax.spines.values():
        spine.set_color("0.6")
    ax.tick_params(colors="0.8")
    ax.xaxis.label.set_color("0.8")
    ax.yaxis.label.set_color("0.8")
    ax.title.set_color("0.9")
    colorbar.ax.tick_params(colors="0.8")
    colorbar.ax.yaxis.label.set_color("0.8")


def gyre_figure(path):
    u, v, t, y, x = double_gyre()
    field = gk.Field(u, v, times=t, coords=(y, x))
    seeds = np.concatenate([ring((0.5, 0.55), 0.06, 16),
                            ring((0.5, 1.45), 0.06, 16)])
    start = time.perf_counter()
    lines = gk.pathlines(field, seeds, 0.0, 15.0, method="rk4", dt=0.01,
                         workers=-1)
    seconds = time.perf_counter() - start
    figure, ax = plt.subplots(figsize=(11, 5.9), layout="constrained")
    # The vorticity at t = 0, faintly, behind the lines.
    vorticity = np.gradient(v[0].astype(np.float64), x, axis=1) - \
        np.gradient(u[0].astype(np.float64), y, axis=0)
    ax.imshow(vorticity, origin="lower", extent=(0, 2, 0, 1), cmap="RdBu_r",
              alpha=0.18, vmin=-1.2, vmax=1.2, interpolation="bilinear")
    art = plot.pathlines(ax, lines, cmap="turbo", linewidth=1.3,
                         end_size=14, max_segments=5000)
    art.ends.set_color("white")
    ax.scatter(seeds[:, 1], seeds[:, 0], s=14, facecolors="none",
               edgecolors="white", linewidths=0.8, zorder=4)
    colorbar = figure.colorbar(art.lines, ax=ax, label="time", shrink=0.9,
                               pad=0.01)
    ax.set_xlim(0, 2)
    ax.set_ylim(0, 1)
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title("Two rings of particles in the unsteady double gyre, "
                 "t = 0 (circles) to 15 (dots): gk.pathlines, RK4",
                 fontsize=11)
    dark(figure, ax, colorbar)
    figure.savefig(path, dpi=100, facecolor=BACKGROUND)
    plt.close(figure)
    print(f"{path}: {len(seeds)} pathlines, {len(lines.points)} points, "
          f"traced in {seconds:.3f} s")


def abc_figure(path, n=72):
    axis = np.linspace(0.0, 6 * np.pi, n)
    zz, yy, xx = np.meshgrid(axis, axis, axis, indexing="ij", sparse=True)
    a, b, c = np.sqrt(3), np.sqrt(2), 1.0
    u = a * np.sin(zz) + c * np.cos(yy) + 0 * xx
    v = b * np.sin(xx) + a * np.cos(zz) + 0 * yy
    w = c * np.sin(yy) + b * np.cos(xx) + 0 * zz
    field = gk.Field(u, v, w, spacing=axis[1] - axis[0])
    rng = np.random.default_rng(7)
    seeds = rng.uniform(2.5 * np.pi, 3.5 * np.pi, (24, 3))
    lines = gk.pathlines(field, seeds, 0.0, 8.0, method="rk45", rtol=1e-8,
                         atol=1e-10, workers=-1)
    figure = plt.figure(figsize=(7.5, 6.5), layout="constrained")
    ax = figure.add_subplot(projection="3d")
    art = plot.pathlines(ax, lines, color_by="speed", cmap="viridis",
                         linewidth=1.2, end_size=8)
    figure.colorbar(art.lines, ax=ax, label="speed", shrink=0.6)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_zlabel("z")
    ax.set_title(f"Pathlines in a steady ABC flow (RK45), {n}³ nodes",
                 fontsize=10)
    figure.savefig(path, dpi=100)
    plt.close(figure)
    print(f"{path}: {len(seeds)} pathlines, {len(lines.points)} points; "
          f"reasons {sorted(set(lines.reasons))}")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("out", "demo")
    os.makedirs(out, exist_ok=True)
    gyre_figure(os.path.join(out, "pathlines.png"))
    abc_figure(os.path.join(out, "pathlines_3d.png"))


if __name__ == "__main__":
    main()

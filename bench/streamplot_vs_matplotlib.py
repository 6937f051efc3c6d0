"""gridkernels.plot.streamplot side by side with matplotlib's streamplot on
one field and one set of start points: time (wall and CPU, interleaved
repetitions) and what each draws. Prints a Markdown table; with --figure
also draws both next to each other.

The field is the demo's double gyre (201 x 401 nodes, amplitude 10). Both
start from the same 8 x 16 grid of points and trace both ways:
 - matplotlib: streamplot(x, y, u, v, start_points=..., density=2), its own
   adaptive second-order integrator on the node grid, lines stopped where
   they come near another line (broken_streamlines, the default) or after
   its maximum length;
 - gridkernels: plot.streamplot(..., both_directions=True), Heun with step
   control (tol 1e-3) on the cell field, max_steps per direction.
Times are of building the artists on an Agg axes (tracing included), not
of rendering them; "trace only" is gk.streamlines alone.

Usage: PYTHONPATH=<build>/python /usr/bin/python3 \\
           bench/streamplot_vs_matplotlib.py [--repetitions 7] [--figure PNG]
"""

import argparse
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import gridkernels as gk  # noqa: E402
from gridkernels import plot  # noqa: E402
from pytiming import gyre_nodes, interleaved, print_table  # noqa: E402

N_ROWS, N_COLS, AMPLITUDE = 201, 401, 10.0
STEP, TOL, MAX_STEPS = 0.5, 1e-3, 400


def start_points(rows=8, cols=16):
    """(n, 2) y, x on a regular grid inside the Heun domain."""
    ys = (np.arange(rows) + 0.5) * (N_ROWS - 1.5) / rows
    xs = (np.arange(cols) + 0.5) * (N_COLS - 1.5) / cols
    y, x = np.meshgrid(ys, xs, indexing="ij")
    return np.column_stack([y.ravel(), x.ravel()])


def matplotlib_lines(ax, u, v, seeds):
    x = np.arange(N_COLS, dtype=np.float64)
    y = np.arange(N_ROWS, dtype=np.float64)
    return ax.streamplot(x, y, u, v, start_points=seeds[:, ::-1], density=2,
                         color=np.hypot(u, v), cmap="plasma", linewidth=1.0)


def gridkernels_lines(ax, field, seeds, workers):
    return plot.streamplot(ax, field, seeds, step=STEP, max_steps=MAX_STEPS,
                           tol=TOL, both_directions=True, workers=workers,
                           cmap="plasma", linewidth=1.0)


def polylines(segments):
    """Polylines from matplotlib's list of 2-point segments: a segment
    starting where the last one ended continues its line."""
    lines, count = 0, 0
    last_end = None
    for seg in segments:
        if last_end is None or not np.array_equal(seg[0], last_end):
            lines += 1
        count += 1
        last_end = seg[-1]
    return lines, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--figure")
    args = parser.parse_args()

    u, v = gyre_nodes(N_ROWS, N_COLS, AMPLITUDE)
    field = gk.cell_field_from_nodes(u, v)
    seeds = start_points()
    runs = {
        "matplotlib streamplot": lambda ax: matplotlib_lines(ax, u, v, seeds),
        "gridkernels streamplot":
            lambda ax: gridkernels_lines(ax, field, seeds, 1),
        "gridkernels streamlines only":
            lambda _: gk.streamlines(field, seeds[:, 0], seeds[:, 1], STEP,
                                     MAX_STEPS, tol=TOL,
                                     both_directions=True),
    }
    times, last = interleaved(runs, args.repetitions,
                              prepare=lambda: plt.subplots()[1],
                              release=lambda ax: plt.close(ax.figure))

    mpl_lines, mpl_segments = polylines(
        last["matplotlib streamplot"].lines.get_segments())
    gk_art = last["gridkernels streamplot"]
    gk_lines = int((gk_art.streamlines.lengths > 1).sum())
    shows = {
        "matplotlib streamplot":
            f"{mpl_lines} lines from {len(seeds)} start points, "
            f"{mpl_segments} segments: a start inside a cell that a line "
            "already crossed is skipped, and lines stop near other lines",
        "gridkernels streamplot":
            f"{gk_lines} whole lines, one per start point, "
            f"{len(gk_art.streamlines.points)} exact positions in "
            f"{len(gk_art.lines.get_segments())} pieces, one arrow each",
        "gridkernels streamlines only":
            "the same lines as arrays, nothing drawn",
    }
    print(f"{args.repetitions} interleaved repetitions, one thread, "
          "median (best), ms\n")
    print_table(times, shows)

    if args.figure:
        figure, (left, right) = plt.subplots(1, 2, figsize=(14, 4.2),
                                             layout="constrained")
        for ax in (left, right):
            plot.speed(ax, field, cmap="gray", alpha=0.8)
            ax.plot(seeds[:, 1], seeds[:, 0], ".", color="cyan",
                    markersize=3)
        matplotlib_lines(left, u, v, seeds)
        gridkernels_lines(right, field, seeds, 1)
        left.set_title(f"matplotlib streamplot: {mpl_lines} lines from "
                       f"{len(seeds)} start points")
        right.set_title(f"gridkernels plot.streamplot: {gk_lines} whole "
                        "lines, traced both ways")
        figure.suptitle("start points in cyan; background: speed")
        for ax in (left, right):
            ax.set_xlim(-0.5, N_COLS - 0.5)
            ax.set_ylim(N_ROWS - 0.5, -0.5)
            ax.set_aspect("equal")
        figure.savefig(args.figure, dpi=90)
        print(f"\nfigure: {args.figure}")


if __name__ == "__main__":
    main()

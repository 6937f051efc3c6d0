"""The forward FTLE map of the classic double gyre, drawn with
gridkernels.plot.ftle (needs matplotlib).

The unsteady double gyre (A = 0.1, eps = 0.25, omega = 2 pi / 10 on
[0, 2] x [0, 1]) sampled on 513 x 257 nodes every 0.1 time units, 151
float32 snapshots (examples/pathlines.py makes them); the flow map of 1025 x 513 seeds from t0 = 0 over T = 15 with
RK4 at dt = 0.05 on every core; its repelling ridges: ftle.png.

Usage: python3 examples/ftle_double_gyre.py [output-folder]  (default out/demo)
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
from pathlines import double_gyre  # noqa: E402  (this folder)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    u, v, t, y, x = double_gyre(nx=513, ny=257, dt=0.1, t_end=15.0)
    field = gk.Field(u, v, times=t, coords=(y, x))
    grid = (np.linspace(0.0, 1.0, 513), np.linspace(0.0, 2.0, 1025))
    start = time.perf_counter()
    sigma = gk.ftle(field, 0.0, T=15.0, grid=grid, dt=0.05, workers=-1)
    took = time.perf_counter() - start
    fig, ax = plt.subplots(figsize=(8, 4.3), dpi=120)
    mesh = plot.ftle(ax, sigma, grid, cmap="inferno")
    fig.colorbar(mesh, ax=ax, fraction=0.025, pad=0.02,
                 label=r"FTLE $\sigma$")
    ax.set(xlabel="x", ylabel="y", title="Double gyre, forward FTLE, "
           r"$t_0 = 0$, $T = 15$ (1025 $\times$ 513 seeds)")
    fig.tight_layout()
    path = os.path.join(folder, "ftle.png")
    fig.savefig(path)
    plt.close(fig)
    print(f"{path}: 1025 x 513 seeds, T = 15, RK4 dt = 0.05 in {took:.2f} s")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join("out", "demo"))

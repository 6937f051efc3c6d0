"""Pathlines on a synthetic global ocean: a warped (curvilinear) grid of
latitudes and longitudes, velocities on the C-grid's faces (MITgcm's
convention) from a streamfunction of wind-driven gyres that vanishes on
the continents, land faces NaN under free-slip, 100 particles followed for
two years with RK4, coloured by time: global_ocean.png.

Everything is synthetic and deterministic (no random numbers). The
longitudes run from -70 to 290 degrees, so the grid's seam lies inside
the Americas.

Usage: python3 examples/global_ocean.py [output-folder]   (default out/demo)
The package must be importable (PYTHONPATH=<build>/python, or the source
package with GRIDKERNELS_LIBRARY_DIR=<folder of the libraries>).
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import gridkernels as gk  # noqa: E402
from gridkernels import plot  # noqa: E402

R = 6371000.0
DAY = 86400.0
BACKGROUND = "#0d0f1a"

# Continents as ellipses (lat, lon centre; lat, lon half-widths), degrees.
CONTINENTS = [(45, -100, 22, 32), (-15, -60, 40, 14), (10, -85, 12, 10),
              (50, 60, 20, 70), (5, 20, 30, 18), (-25, 135, 10, 17),
              (30, 85, 10, 20)]


def grid():
    """2-D latitudes and longitudes of the nodes: a regular grid warped."""
    lat = np.arange(-72.0, 72.1, 2.0)
    lon = np.arange(-70.0, 290.1, 2.5)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    lat2 = la + 2.0 * np.sin(np.radians(2 * lo)) * np.cos(np.radians(la))
    lon2 = lo + 4.0 * np.sin(np.radians(la)) * np.cos(np.radians(lo / 2))
    return lat2, lon2


def land_of(lat, lon):
    land = (lat < -64) | (lon < -64) | (lon > 284)  # Antarctica, the seam
    for clat, clon, hlat, hlon in CONTINENTS:
        dlon = (lon - clon + 180) % 360 - 180
        land |= ((lat - clat) / hlat) ** 2 + (dlon / hlon) ** 2 < 1
    return land


def coast_factor(land, reach=4):
    """0 on land, rising to 1 over `reach` nodes away from it."""
    near = land.copy()
    factor = np.where(land, 0.0, 1.0)
    for k in range(1, reach):
        grown = near.copy()
        grown[1:, :] |= near[:-1, :]
        grown[:-1, :] |= near[1:, :]
        grown[:, 1:] |= near[:, :-1]
        grown[:, :-1] |= near[:, 1:]
        factor[grown & ~near] = k / reach
        near = grown
    return factor


def faces(lat2, lon2, psi):
    """u on the x faces, v on the y faces (MITgcm: u[i, j] the west face of
    cell (i, j), v[i, j] its south face) in m/s: the flux, a difference of
    psi along the face, over the face's length in metres."""
    def length(a, b):
        mid = np.radians((lat2[a] + lat2[b]) / 2)
        dx = np.radians(lon2[b] - lon2[a]) * np.cos(mid)
        dy = np.radians(lat2[b] - lat2[a])
        return R * np.hypot(dx, dy)
    u = np.full(psi.shape, np.nan)
    v = np.full(psi.shape, np.nan)
    lower, upper = (slice(None, -1), slice(None)), (slice(1, None), slice(None))
    u[:-1, :] = -(psi[1:, :] - psi[:-1, :]) / length(lower, upper)
    left, right = (slice(None), slice(None, -1)), (slice(None), slice(1, None))
    v[:, :-1] = (psi[:, 1:] - psi[:, :-1]) / length(left, right)
    return u, v


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("out", "demo")
    os.makedirs(out, exist_ok=True)
    lat2, lon2 = grid()
    land = land_of(lat2, lon2)
    # Gyres in latitude bands (subtropical, subpolar), westward intensified.
    phi = np.radians(lat2)
    west = 1 + 0.8 * np.cos(np.radians(lon2 * 1.0))
    psi = 4e5 * np.sin(3 * phi) * np.cos(phi) * west * coast_factor(land)
    u, v = faces(lat2, lon2, psi)
    # Faces between two land nodes are land: NaN, no flow under free-slip.
    u[:-1, :][land[1:, :] & land[:-1, :]] = np.nan
    v[:, :-1][land[:, 1:] & land[:, :-1]] = np.nan
    # Time in days: u and v in metres per day.
    field = gk.Field(u * DAY, v * DAY, coords=(lat2, lon2), mesh="spherical",
                     grid="C", convention="mitgcm", velocity="grid",
                     boundary="free_slip")
    lat_s, lon_s = np.meshgrid(np.arange(-55.0, 61.0, 10.0),
                               np.arange(-50.0, 280.0, 15.0), indexing="ij")
    seeds = np.column_stack([lat_s.ravel(), lon_s.ravel()])
    seeds = seeds[~land_of(seeds[:, 0], seeds[:, 1])]
    lines = gk.pathlines(field, seeds, 0.0, 730.0, method="rk4", dt=0.25,
                         workers=-1)
    figure, ax = plt.subplots(figsize=(11, 5.2), layout="constrained")
    figure.patch.set_facecolor(BACKGROUND)
    ax.set_facecolor("#14213d")
    cells = land[:-1, :-1] | land[1:, :-1] | land[:-1, 1:] | land[1:, 1:]
    ax.pcolormesh(lon2, lat2, np.where(cells, 1.0, np.nan), cmap="Greys",
                  vmin=0, vmax=1.6, shading="flat")
    for i in range(0, lat2.shape[0], 6):
        ax.plot(lon2[i], lat2[i], color="white", alpha=0.08, lw=0.6)
    for j in range(0, lat2.shape[1], 8):
        ax.plot(lon2[:, j], lat2[:, j], color="white", alpha=0.08, lw=0.6)
    art = plot.pathlines(ax, lines, cmap="turbo", linewidth=1.0,
                         end_size=7, max_segments=20000)
    art.ends.set_color("white")
    bar = figure.colorbar(art.lines, ax=ax, shrink=0.9, pad=0.01)
    bar.set_label("days", color="0.8")
    bar.ax.tick_params(colors="0.8")
    ax.set_xlim(lon2.min(), lon2.max())
    ax.set_ylim(lat2.min(), lat2.max())
    ax.set_xlabel("longitude", color="0.8")
    ax.set_ylabel("latitude", color="0.8")
    ax.tick_params(colors="0.8")
    ax.set_title("Two years of pathlines on a curvilinear C-grid ocean, "
                 "free-slip coasts (gk.pathlines, RK4)", color="0.9",
                 fontsize=11)
    path = os.path.join(out, "global_ocean.png")
    figure.savefig(path, dpi=90, facecolor=BACKGROUND,
                   metadata={"Software": None})
    plt.close(figure)
    print(f"{path}: {len(seeds)} pathlines, {len(lines.points)} points; "
          f"reasons {sorted(set(lines.reasons))}")


if __name__ == "__main__":
    main()

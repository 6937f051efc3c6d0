"""Drawing traces, rasters and regions with matplotlib (optional).

Every function draws into a matplotlib Axes and returns the artists it
added. Coordinates are the grids': x is the column, y the row, and the
node (row, col) sits at x = col, y = row. Images are drawn with row 0 at
the top (matplotlib's image convention), so lines drawn over them match.

matplotlib is imported when this module is; importing gridkernels alone
never needs it.
"""

import ctypes
from collections import namedtuple

import numpy as np

try:
    import matplotlib
    import matplotlib.collections as _collections
    import matplotlib.colors as _colors
    import matplotlib.patches as _patches
except ImportError as exc:  # pragma: no cover - depends on the machine
    raise ImportError(
        "gridkernels.plot needs matplotlib (Debian: apt-get install "
        "python3-matplotlib)") from exc

from . import _checks
from ._calls import call
from ._runner import c_field
from .fields import DIMENSION_NAMES
from .trajectories import streamlines
from .tracing import checked_field

StreamplotArtists = namedtuple("StreamplotArtists",
                               "lines arrows streamlines")
StreamplotArtists.__doc__ = """What streamplot drew: lines, a LineCollection
of every line's segments coloured by speed (a ScalarMappable: pass it to
colorbar); arrows, one FancyArrowPatch per line of two or more points;
streamlines, the Streamlines object the lines come from."""


def velocity(field, ys, xs):
    """(v, u), the field's bilinear velocity at positions ys, xs, in the
    cell that holds each (the edge cell beyond the grid): the library's
    ft_velocity, so every value has exactly the bits a tracer's lookup at
    that position has. A NaN position gives NaN."""
    field = checked_field(field)
    ys, xs = _checks.reals("ys", ys), _checks.reals("xs", xs)
    _checks.same_shape(ys, xs)
    if (field.n_rows < 2 or field.n_cols < 2) and ys.size:
        raise ValueError(
            f"field: a grid of {field.n_rows} x {field.n_cols} nodes has no "
            "cell to take a velocity from")
    ys, xs = np.ascontiguousarray(ys), np.ascontiguousarray(xs)
    v, u = np.empty_like(ys), np.empty_like(xs)
    call("flowtrace", "ft_velocity", ctypes.byref(c_field(field)),
         ys.ctypes.data, xs.ctypes.data, ys.size, v.ctypes.data,
         u.ctypes.data, workers=1,
         keep=(field.planes(), ys, xs, v, u))
    return v, u


def _node_extent(shape):
    """imshow extent putting pixel (r, c) at x = c, y = r, row 0 on top."""
    n_rows, n_cols = shape
    return (-0.5, n_cols - 0.5, n_rows - 0.5, -0.5)


def speed(ax, field, *, cmap="magma", **imshow_kwargs):
    """The field's speed at every node as an image. Returns the AxesImage
    (pass it to colorbar)."""
    field = checked_field(field)
    y, x = np.indices(field.shape, dtype=np.float64)
    v, u = velocity(field, y, x)
    return ax.imshow(np.hypot(u, v), cmap=cmap, origin="upper",
                     extent=_node_extent(field.shape), **imshow_kwargs)


def _piece_steps(steps, max_segments):
    """The fewest steps k per piece that cut lines of `steps` steps into
    at most max_segments pieces (one per line at least)."""
    low, high = 1, max(int(steps.max()) if steps.size else 1, 1)
    while low < high:
        k = (low + high) // 2
        if int((-(-steps // k)).sum()) <= max_segments:
            high = k
        else:
            low = k + 1
    return low


def _piece_bounds(start, steps, max_segments):
    """Lines of `steps` steps from point index `start` on, cut into pieces
    of k steps (the last of a line may be shorter), k the smallest that
    makes at most max_segments pieces (or one per line). Returns k, the
    index of each line's first piece (and the piece count last), and per
    piece its first and last point index."""
    k = _piece_steps(steps, max_segments)
    per_line = -(-steps // k)
    line = np.repeat(np.arange(steps.size), per_line)
    first = np.concatenate(([0], np.cumsum(per_line)))
    a = start[line] + (np.arange(line.size) - first[:-1][line]) * k
    b = np.minimum(a + k, start[line] + steps[line])
    return k, first, a, b


def _pieces(lines, max_segments):
    """The lines cut into polylines of k steps each (the last of a line
    may be shorter), k the smallest that makes at most max_segments of
    them (or one per line): every position stays, consecutive pieces
    share their end point. Non-finite positions (an Euler trace that
    ended at NaN) are left out. Returns the pieces (x, y order), each
    piece's middle (x, y), and per line of two or more positions the
    piece holding the step halfway along the line with that step's two
    ends."""
    finite = np.isfinite(lines.points).all(axis=1)
    xy = lines.points[finite][:, ::-1]
    running = np.concatenate(([0], np.cumsum(finite)))
    start = running[lines.offsets[:-1]]
    kept = running[lines.offsets[1:]] - start
    drawn = kept >= 2
    start, steps = start[drawn], kept[drawn] - 1
    k, first, a, b = _piece_bounds(start, steps, max_segments)
    mid = a + (b - a - 1) // 2
    middles = (xy[mid] + xy[mid + 1]) / 2
    pieces = [xy[p:q + 1] for p, q in zip(a.tolist(), b.tolist())]
    # Arc length from the first position on, flat across line ends, and
    # the step of each line where half its length is reached.
    length = np.concatenate(([0.0], np.cumsum(
        np.hypot(*np.diff(xy, axis=0).T)))) if len(xy) else np.zeros(0)
    end = start + steps
    target = (length[start] + length[end]) / 2
    at = np.clip(np.searchsorted(length, target) - 1, start, end - 1)
    piece = first[:-1] + (at - start) // k
    halfway = list(zip(piece.tolist(), xy[at], xy[at + 1]))
    return pieces, middles.reshape(-1, 2), halfway


def streamplot(ax, field, seeds, *, step, max_steps, tol=None, backward=0,
               both_directions=False, workers=1, max_points=None,
               cmap="viridis", norm=None, linewidth=1.5, arrows=True,
               arrowsize=1.0, arrowstyle="-|>", max_segments=5000,
               **line_kwargs):
    """Streamlines from the given seeds, coloured by speed, with arrows.

    seeds: (n, 2) array of y, x positions. step, max_steps, tol, backward,
    both_directions, workers, max_points: as for gridkernels.streamlines,
    whose exact trajectories are drawn through every position they pass.
    The LineCollection holds at most max_segments pieces, or one per line
    if there are more lines (matplotlib's cost grows with their number):
    each piece joins k consecutive steps of a line, k = 1 while the lines
    have that few steps, and is coloured by the field's speed at its
    middle. One arrow per line, halfway along
    it, points the way the line was traced. line_kwargs go to the
    LineCollection.
    Returns StreamplotArtists(lines, arrows, streamlines).
    """
    seeds = _checks.reals("seeds", seeds)
    max_segments = _checks.integer("max_segments", max_segments, 0,
                                   _checks.UINT64_MAX)
    if seeds.ndim != 2 or seeds.shape[1] != 2:
        raise ValueError(
            f"seeds: expected an (n, 2) array of y, x, got shape "
            f"{seeds.shape}")
    lines = streamlines(field, seeds[:, 0], seeds[:, 1], step, max_steps,
                        tol=tol, backward=backward,
                        both_directions=both_directions, workers=workers,
                        max_points=max_points)
    pieces, middles, halfway = _pieces(lines, max_segments)
    v, u = velocity(field, middles[:, 1], middles[:, 0])
    collection = _collections.LineCollection(
        pieces, cmap=cmap, norm=norm, linewidths=linewidth, **line_kwargs)
    collection.set_array(np.hypot(u, v))
    collection.autoscale_None()
    ax.add_collection(collection)
    ax.autoscale_view()
    drawn = []
    if arrows:
        colours = collection.to_rgba(collection.get_array())
        for piece, start, end in halfway:
            if start[0] == end[0] and start[1] == end[1]:
                continue
            arrow = _patches.FancyArrowPatch(
                tuple(start), tuple(end), arrowstyle=arrowstyle,
                mutation_scale=10 * arrowsize, color=colours[piece],
                linewidth=0, zorder=collection.get_zorder())
            # The lines already set the data limits: add_patch would
            # compute them again, arrow by arrow, at most of the cost.
            ax.add_artist(arrow)
            drawn.append(arrow)
    return StreamplotArtists(collection, drawn, lines)


def _colour_plane(name, shape):
    """A transparent RGBA image of `shape` pixels to paint on."""
    try:
        return np.zeros(shape + (4,))
    except MemoryError:
        raise MemoryError(f"{name}: no memory for an RGBA image of shape "
                          f"{shape}") from None


def raster(ax, raster, *, color="white", **imshow_kwargs):
    """The marked nodes of a flowtrace_rasterize raster (any non-zero
    byte) in `color`, every other node transparent. Returns the
    AxesImage."""
    raster = _checks.readable("raster", raster)
    if raster.ndim != 2 or raster.size == 0:
        raise ValueError(f"raster: expected a non-empty 2-D array, got "
                         f"shape {raster.shape}")
    if raster.dtype.kind not in "buif":
        raise TypeError(f"raster: expected marks (bools, integers or "
                        f"reals), got dtype {raster.dtype}")
    rgba = _colour_plane("raster", raster.shape)
    rgba[raster != 0] = _colors.to_rgba(color)
    return ax.imshow(rgba, origin="upper", extent=_node_extent(raster.shape),
                     interpolation="nearest", **imshow_kwargs)


def regions(ax, image, labels, mask, *, cmap="viridis", alpha=0.55,
            rejected_color="red"):
    """A region-growing result over its image: the image in grey, every
    region (label > 0) in a colour of cmap (keep red out of it), the
    rejected pixels (mask set),
    which bound the regions, in rejected_color. image, labels, mask: 2-D
    arrays of one shape, as extract_mask takes and returns them; a uint8
    image is shown on 0..255, any other from its darkest to its brightest
    finite value.
    Returns (image, regions, rejected), three AxesImages."""
    image, labels, mask = (_checks.readable(name, a) for name, a in (
        ("image", image), ("labels", labels), ("mask", mask)))
    if image.ndim != 2 or labels.shape != image.shape \
            or mask.shape != image.shape or image.size == 0:
        raise ValueError(
            f"image, labels, mask: expected non-empty 2-D arrays of one "
            f"shape, got {image.shape}, {labels.shape} and {mask.shape}")
    for name, a, kinds in (("image", image, "buif"), ("labels", labels, "iu"),
                           ("mask", mask, "buif")):
        if a.dtype.kind not in kinds:
            what = "integer" if kinds == "iu" else "real"
            raise TypeError(f"{name}: expected {what} "
                            f"values, got dtype {a.dtype}")
    extent = _node_extent(image.shape)
    shown = dict(origin="upper", extent=extent, interpolation="nearest")
    # 8-bit images on their full scale; wider ones (16-bit, float) from
    # their darkest to their brightest finite value.
    low, high = 0, 255
    if image.dtype != np.uint8:
        finite = image[np.isfinite(image)] if image.dtype.kind == "f" else image
        if finite.size:
            low, high = finite.min(), finite.max()
    grey = ax.imshow(image, cmap="gray", vmin=low, vmax=high, **shown)
    palette = matplotlib.colormaps[cmap]
    colour = _colour_plane("image", image.shape)
    inside = labels > 0
    # Labels spread over the colour map by the golden ratio: neighbouring
    # labels get distant colours, for any number of regions.
    colour[inside] = palette((labels[inside] * 0.6180339887) % 1.0)
    colour[inside, 3] = alpha
    grown = ax.imshow(colour, **shown)
    red = _colour_plane("image", image.shape)
    red[mask != 0] = _colors.to_rgba(rejected_color)
    rejected = ax.imshow(red, **shown)
    return grey, grown, rejected


PathlinesArtists = namedtuple("PathlinesArtists", "lines ends")
PathlinesArtists.__doc__ = """What pathlines drew: lines, a LineCollection
(Line3DCollection on 3-D axes) of the trajectories' pieces, coloured by
time or speed (a ScalarMappable: pass it to colorbar); ends, the
PathCollection of the particles' last points, or None."""


def _path_pieces(lines, max_segments):
    """The lines (x, y[, z] order) cut into pieces of k steps, k the
    smallest that makes at most max_segments pieces (or one per line);
    consecutive pieces share their end point. Returns the pieces, and per
    piece its first and last point index into lines.points."""
    steps = np.maximum(lines.lengths - 1, 0)
    drawn = steps >= 1
    start, steps = lines.offsets[:-1][drawn], steps[drawn]
    _, _, a, b = _piece_bounds(start, steps, max_segments)
    xyz = lines.points[:, ::-1]
    pieces = [xyz[p:q + 1] for p, q in zip(a.tolist(), b.tolist())]
    return pieces, a, b


def pathlines(ax, lines, *, color_by="time", cmap="viridis", norm=None,
              color=None, linewidth=1.0, ends=True, end_size=6.0,
              max_segments=5000, **line_kwargs):
    """Draw the trajectories of gridkernels.pathlines.

    lines: a Pathlines. On ordinary axes a 2-D field's lines are drawn
    with x across and y up; on 3-D axes (projection="3d") a 3-D field's
    lines are drawn in x, y, z. color_by: "time" (the time along each
    piece), "speed" (distance over time of the piece) or None (all in
    `color`). The collection holds at most max_segments pieces (or one per
    line), each joining k consecutive steps. ends: a dot at every line's
    last point. line_kwargs go to the collection.
    Returns PathlinesArtists(lines, ends).
    """
    from .advection import Pathlines
    if not isinstance(lines, Pathlines):
        raise TypeError(f"lines: expected a gk.Pathlines, got "
                        f"{type(lines).__name__}")
    if color_by not in ("time", "speed", None):
        raise ValueError(f"color_by: expected 'time', 'speed' or None, got "
                         f"{_checks.shown(color_by)}")
    max_segments = _checks.integer("max_segments", max_segments, 0,
                                   _checks.UINT64_MAX)
    ndim = lines.points.shape[1]
    three_d = hasattr(ax, "get_zlim")
    if three_d != (ndim == 3):
        want = "3-D axes (projection='3d')" if ndim == 3 else "2-D axes"
        raise ValueError(f"ax: {ndim}-D pathlines need {want}")
    pieces, a, b = _path_pieces(lines, max_segments)
    if three_d:
        from mpl_toolkits.mplot3d.art3d import Line3DCollection as Lines
    else:
        Lines = _collections.LineCollection
    line_kwargs.setdefault("joinstyle", "round")
    line_kwargs.setdefault("capstyle", "round")
    collection = Lines(pieces, linewidths=linewidth, **line_kwargs)
    if color_by is None:
        collection.set_color(color or "C0")
    else:
        if color_by == "time":
            values = (lines.times[a] + lines.times[b]) / 2
        else:
            travelled = np.linalg.norm(lines.points[b] - lines.points[a],
                                       axis=1)
            with np.errstate(divide="ignore", invalid="ignore"):
                values = travelled / np.abs(lines.times[b] - lines.times[a])
        collection.set_array(values)
        collection.set_cmap(cmap)
        collection.set_norm(norm)
        collection.autoscale_None()
    ax.add_collection(collection)
    xyz = lines.points[:, ::-1]
    last = xyz[lines.offsets[1:][lines.lengths > 0] - 1]
    if three_d:
        if len(xyz):
            ax.auto_scale_xyz(xyz[:, 0], xyz[:, 1], xyz[:, 2])
    else:
        ax.autoscale_view()
    dots = None
    if ends and len(last):
        dots = ax.scatter(*last.T, s=end_size, c="k", linewidths=0,
                          zorder=collection.get_zorder() + 1)
    return PathlinesArtists(collection, dots)


def ftle(ax, sigma, grid=None, *, cmap="inferno", vmin=None, vmax=None,
         **pcolormesh_kwargs):
    """A 2-D FTLE map (gk.ftle's result) drawn at its seed coordinates,
    x along the horizontal, y up. sigma: a 2-D (y, x) array, or an xarray
    DataArray, whose dimensions are taken by name (y, lat or latitude up;
    x, lon or longitude across; in either order, so sigma.T draws the
    same picture; other names by position, y first) with its coordinates,
    the axes labelled with the dimension names (and units), as xarray's
    own plots do. grid: the (y, x) coordinate arrays of the seeds, each
    strictly monotone; None for the DataArray's or for node indices.
    NaN seeds (stopped particles) stay blank. vmin, vmax: the colour range
    (default: from the 1st to the 99.5th percentile of the finite values,
    so that a few extreme seeds do not wash out the ridges); vmin must not
    be above vmax. Returns the QuadMesh (pass it to colorbar)."""
    labels = None
    if type(sigma).__module__.split(".")[0] == "xarray":
        sigma, grid, labels = _ftle_data_array(sigma, grid)
    s = _checks.reals("sigma", sigma)
    if s.ndim != 2 or s.size == 0:
        raise ValueError(f"sigma: expected a non-empty 2-D (y, x) map, got "
                         f"shape {s.shape}")
    if grid is None:
        grid = (np.arange(s.shape[0]), np.arange(s.shape[1]))
    if not isinstance(grid, (tuple, list)) or len(grid) != 2:
        raise ValueError("grid: expected None or the (y, x) coordinate "
                         "arrays of the seeds")
    y, x = (_checks.reals(f"grid[{a}]", g) for a, g in enumerate(grid))
    if y.shape != (s.shape[0],) or x.shape != (s.shape[1],):
        raise ValueError(f"grid: expected {s.shape[0]} y and {s.shape[1]} x "
                         f"coordinates for sigma of shape {s.shape}, got "
                         f"{y.shape} and {x.shape}")
    for a, c in enumerate((y, x)):
        _checks.monotone(f"grid[{a}] ({'yx'[a]})", c)
    vmin = None if vmin is None else _checks.real("vmin", vmin)
    vmax = None if vmax is None else _checks.real("vmax", vmax)
    if vmin is not None and vmax is not None and vmin > vmax:
        raise ValueError(f"vmin, vmax: vmin {vmin!r} is above vmax "
                         f"{vmax!r}")
    finite = s[np.isfinite(s)]
    if vmin is None:
        vmin = float(np.percentile(finite, 1)) if finite.size else 0.0
        vmin = vmin if vmax is None else min(vmin, vmax)
    if vmax is None:
        vmax = float(np.percentile(finite, 99.5)) if finite.size else 1.0
        vmax = max(vmax, vmin)
    mesh = ax.pcolormesh(x, y, np.ma.masked_invalid(s), cmap=cmap,
                         vmin=vmin, vmax=vmax, shading="nearest",
                         **pcolormesh_kwargs)
    ax.set_aspect("equal")
    if labels is not None:
        ax.set_ylabel(labels[0])
        ax.set_xlabel(labels[1])
    return mesh


def _ftle_data_array(sigma, grid):
    """(values in (y, x) order, grid, axis labels) of a 2-D DataArray,
    its dimensions found by name."""
    if sigma.ndim != 2:
        raise ValueError(f"sigma: expected a 2-D (y, x) map, got "
                         f"dimensions {list(sigma.dims)}")
    roles = {}
    for dim in sigma.dims:
        for role in ("y", "x"):
            if str(dim).lower() in DIMENSION_NAMES[role]:
                roles[role] = dim
    if len(roles) == 2:
        sigma = sigma.transpose(roles["y"], roles["x"])
    elif len(roles) == 1:  # the other dimension takes the other role
        known, = roles
        other = next(d for d in sigma.dims if d != roles[known])
        roles["x" if known == "y" else "y"] = other
        sigma = sigma.transpose(roles["y"], roles["x"])
    if grid is None:
        grid = tuple(np.asarray(sigma[d].values) for d in sigma.dims)

    def label(dim):
        units = sigma[dim].attrs.get("units") if dim in sigma.coords else None
        return f"{dim} [{units}]" if units else str(dim)
    return sigma.values, grid, tuple(label(d) for d in sigma.dims)

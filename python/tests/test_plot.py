"""gridkernels.plot with matplotlib's Agg backend: figures are made, with
the lines, arrows and images the data asks for. Skipped without
matplotlib."""

import io

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import gridkernels as gk  # noqa: E402
from gridkernels import plot  # noqa: E402
from helpers import double_gyre, uniform_field  # noqa: E402


@pytest.fixture
def ax():
    figure, axes = plt.subplots()
    yield axes
    plt.close(figure)


def rendered(figure):
    out = io.BytesIO()
    figure.savefig(out, format="png")
    return out.getvalue()


@pytest.mark.parametrize("both", [False, True])
def test_streamplot_draws_every_segment_and_one_arrow_per_line(ax, both):
    field = double_gyre()
    seeds = np.array([[8.0, 16.0], [16.0, 8.0], [24.0, 40.0], [-5.0, 1.0]])
    art = plot.streamplot(ax, field, seeds, step=0.1, max_steps=200,
                          tol=1e-4, both_directions=both)
    lines = art.streamlines
    assert len(lines) == 4 and lines.lengths[3] == 0  # outside: no line
    segments = art.lines.get_segments()
    assert len(segments) == sum(n - 1 for n in lines.lengths if n > 1)
    # Segments run point to point, x first, line after line.
    xy = np.concatenate([a for a in lines.to_lines() if len(a) > 1])
    assert np.array_equal(segments[0], xy[:2])
    assert len(art.arrows) == 3
    assert all(a in ax.patches for a in art.arrows)
    assert art.lines in ax.collections
    speed = art.lines.get_array()
    assert speed.shape == (len(segments),) and (speed > 0).all()
    assert rendered(ax.figure).startswith(b"\x89PNG")


@pytest.mark.parametrize("max_segments", [1, 7, 50, 10**6])
def test_pieces_keep_every_position(ax, max_segments):
    """Fewer, longer pieces: still every position of every line, in order,
    consecutive pieces of a line sharing their end point."""
    field = double_gyre()
    seeds = np.array([[8.0, 16.0], [16.0, 8.0], [24.0, 40.0], [3.0, 3.0]])
    art = plot.streamplot(ax, field, seeds, step=0.1, max_steps=100,
                          tol=1e-4, max_segments=max_segments)
    lines = art.streamlines
    steps = [n - 1 for n in lines.lengths if n > 1]

    def count(k):
        return sum(-(-s // k) for s in steps)

    # k is the fewest steps per piece that keep within max_segments.
    k = next(k for k in range(1, max(steps) + 1)
             if count(k) <= max_segments or k == max(steps))
    pieces = art.lines.get_segments()
    assert len(pieces) == count(k)
    assert len(pieces) <= max(max_segments, len(steps))
    joined, at = [], 0
    for n in lines.lengths:
        if n < 2:
            continue
        count = -(-(n - 1) // k)
        own = pieces[at:at + count]
        at += count
        for p, q in zip(own, own[1:]):
            assert np.array_equal(p[-1], q[0])
        joined.append(np.concatenate([own[0]] + [p[1:] for p in own[1:]]))
    want = [xy for xy in lines.to_lines() if len(xy) > 1]
    assert all(np.array_equal(a, b) for a, b in zip(joined, want))
    assert len(joined) == len(want) == len(art.arrows)


def test_streamplot_colours_by_the_field_speed(ax):
    # |velocity| = 5 everywhere: every segment has speed 5.
    field = uniform_field(12, u0=3.0, v0=4.0)
    art = plot.streamplot(ax, field, np.array([[1.0, 1.0]]), step=0.1,
                          max_steps=10)
    assert np.allclose(art.lines.get_array(), 5.0)
    assert len(art.arrows) == 1
    (start, end) = art.arrows[0]._posA_posB
    assert end[0] > start[0] and end[1] > start[1]  # along the flow


def test_streamplot_without_arrows_and_bad_seeds(ax):
    field = double_gyre()
    art = plot.streamplot(ax, field, [[8.0, 16.0]], step=0.1, max_steps=50,
                          arrows=False)
    assert art.arrows == [] and not ax.patches
    with pytest.raises(ValueError, match="seeds: expected an \\(n, 2\\)"):
        plot.streamplot(ax, field, np.zeros(4), step=0.1, max_steps=5)


def test_raster_shows_marked_nodes_only(ax):
    field = double_gyre()
    ys, xs = np.array([8.0, 20.0]), np.array([16.0, 30.0])
    _, _, raster = gk.flowtrace_rasterize(field, ys, xs, 0.2, 1e-4, 100)
    image = plot.raster(ax, raster, color="red")
    data = image.get_array()
    assert data.shape == raster.shape + (4,)
    assert np.array_equal(data[..., 3] > 0, raster != 0)
    assert np.array_equal(data[raster != 0][0], [1.0, 0.0, 0.0, 1.0])
    assert tuple(image.get_extent()) == (-0.5, 64.5, 32.5, -0.5)
    rendered(ax.figure)


def test_regions_overlay_regions_and_rejected_pixels(ax):
    image = np.zeros((20, 30), dtype=np.uint8)
    image[3:8, 3:9] = 200
    image[12:17, 18:26] = 150
    labels, mask = gk.extract_mask(image, np.array([5 * 30 + 5, 14 * 30 + 20],
                                                   dtype=np.uint64),
                                   gk.neighbor_table(image.shape, 8), 0.004)
    grey, grown, rejected = plot.regions(ax, image, labels, mask)
    assert np.array_equal(grown.get_array()[..., 3] > 0, labels > 0)
    assert np.array_equal(rejected.get_array()[..., 3] > 0, mask != 0)
    assert (labels > 0).sum() == 30 + 40 and mask.any()
    colours = grown.get_array()
    assert not np.array_equal(colours[5, 5], colours[14, 20])
    assert len(ax.images) == 3
    rendered(ax.figure)
    with pytest.raises(ValueError, match="one shape"):
        plot.regions(ax, image, labels[:, :5], mask)


def test_regions_shows_a_wider_image_from_its_darkest_to_its_brightest(ax):
    image = np.array([[1000, 40000], [np.nan, 52000]], dtype=np.float32)
    labels = np.array([[0, 1], [0, 1]], dtype=np.int32)
    mask = np.array([[1, 0], [0, 0]], dtype=np.uint8)
    grey, _, _ = plot.regions(ax, image, labels, mask)
    assert grey.get_clim() == (1000.0, 52000.0)
    grey, _, _ = plot.regions(ax, np.array([[1, 40], [0, 52]], np.uint8), labels, mask)
    assert grey.get_clim() == (0, 255)
    rendered(ax.figure)


def formula(field, ys, xs):
    """(v, u) by the formula of flowtrace.h, each operation rounded on its
    own, in the cell that holds each position (the last one on the far
    grid lines)."""
    i = np.clip(np.floor(ys), 0, field.n_rows - 2)
    j = np.clip(np.floor(xs), 0, field.n_cols - 2)
    fy, fx = ys - i, xs - j
    k = (i * (field.n_cols - 1) + j).astype(np.intp)
    p = {name: plane.reshape(-1)[k] for name, plane in
         zip(gk.PLANE_NAMES, field.planes())}
    u = ((p["ux"] * fx + p["u0"]) + p["uy"] * fy) + p["uxy"] * (fy * fx)
    v = ((p["vx"] * fx + p["v0"]) + p["vy"] * fy) + p["vxy"] * (fy * fx)
    return v, u


def test_velocity_has_the_bits_of_the_tracers_lookup():
    field = double_gyre(drift=0.3)
    rng = np.random.default_rng(4)
    ys = np.concatenate([rng.uniform(0, field.n_rows - 1, 500),
                         [0.0, field.n_rows - 1.0, 7.0]])
    xs = np.concatenate([rng.uniform(0, field.n_cols - 1, 500),
                         [0.0, field.n_cols - 1.0, field.n_cols - 1.0]])
    v, u = plot.velocity(field, ys, xs)
    want_v, want_u = formula(field, ys, xs)
    assert np.array_equal(v.view(np.uint64), want_v.view(np.uint64))
    assert np.array_equal(u.view(np.uint64), want_u.view(np.uint64))
    # One explicit Euler step of size 1 moves each seed by exactly that
    # velocity: y + (v * 1) * 1.
    ey, ex = gk.explicit_euler(field, ys.copy(), xs.copy(), 1.0, 1)
    assert np.array_equal(ey.view(np.uint64), (ys + v).view(np.uint64))
    assert np.array_equal(ex.view(np.uint64), (xs + u).view(np.uint64))
    nan_v, nan_u = plot.velocity(field, [np.nan, 3.0], [2.0, np.nan])
    assert np.isnan(nan_v).all() and np.isnan(nan_u).all()


def test_speed_image_and_velocity():
    field = uniform_field(6, u0=3.0, v0=4.0, ux=1.0)
    v, u = plot.velocity(field, np.array([0.5, 4.0, 5.0]),
                         np.array([0.25, 4.5, 5.0]))
    assert list(v) == [4.0, 4.0, 4.0]
    assert list(u) == [3.25, 3.5, 4.0]  # fx of the edge cell beyond
    figure, ax = plt.subplots()
    image = plot.speed(ax, field)
    assert image.get_array().shape == (6, 6)
    assert np.isclose(image.get_array()[0, 0], 5.0)
    plt.close(figure)

# (Objects whose array interface claims more than their buffer: in the
# child-process cases of safety_cases.py, as they once crashed.)

def cellless():
    """A field of 1 x 6 nodes: no cell."""
    return gk.CellField(*[np.zeros((0, 5))] * 8, n_rows=1, n_cols=6)


# (id, call(ax), exception, message)
BAD_PLOT_CALLS = [
    ("streamplot seeds of strings", lambda ax: plot.streamplot(
        ax, uniform_field(4), [["a", "b"]], step=0.5, max_steps=3),
     TypeError, "seeds: expected real numbers"),
    ("streamplot max_segments None", lambda ax: plot.streamplot(
        ax, uniform_field(4), [[1.0, 1.0]], step=0.5, max_steps=3,
        max_segments=None), TypeError, "max_segments: expected an integer"),
    ("velocity of a field without cells",
     lambda ax: plot.velocity(cellless(), [0.0], [1.0]),
     ValueError, "field: a grid of 1 x 6 nodes has no cell"),
    ("speed of a field without cells", lambda ax: plot.speed(ax, cellless()),
     ValueError, "field: a grid of 1 x 6 nodes has no cell"),
    ("regions of empty images", lambda ax: plot.regions(
        ax, *[np.zeros((0, 2))] * 3), ValueError,
     "image, labels, mask: expected non-empty 2-D arrays"),
    ("regions of complex labels", lambda ax: plot.regions(
        ax, np.zeros((2, 2)), np.zeros((2, 2), complex), np.zeros((2, 2))),
     TypeError, "labels: expected integer values, got dtype complex128"),
    ("velocity at positions of two shapes", lambda ax: plot.velocity(
        uniform_field(4), np.zeros(3), np.zeros(0)), ValueError,
     "ys, xs: expected the same shape, got \\(3,\\) and \\(0,\\)"),
    ("ftle vmin above vmax", lambda ax: plot.ftle(
        ax, np.zeros((3, 4)), vmin=2.0, vmax=1.0), ValueError,
     "vmin, vmax: vmin 2.0 is above vmax 1.0"),
    ("ftle vmax a string", lambda ax: plot.ftle(
        ax, np.zeros((3, 4)), vmax="1"), TypeError,
     "vmax: expected a real number"),
    ("ftle grid not monotone", lambda ax: plot.ftle(
        ax, np.zeros((3, 4)), ([0.0, 2.0, 1.0], np.arange(4.0))), ValueError,
     r"grid\[0\] \(y\): expected strictly ascending or strictly "
     "descending"),
    ("raster empty", lambda ax: plot.raster(ax, np.zeros((0, 4))),
     ValueError, "raster: expected a non-empty 2-D array"),
    ("raster a view of 2**42 nodes", lambda ax: plot.raster(
        ax, np.broadcast_to(np.uint8(1), (1 << 40, 4))), MemoryError,
     "raster: no memory for an RGBA image of shape \\(1099511627776, 4\\)"),
]


@pytest.mark.parametrize("call,exception,message",
                         [c[1:] for c in BAD_PLOT_CALLS],
                         ids=[c[0] for c in BAD_PLOT_CALLS])
def test_bad_plot_arguments_raise_naming_them(ax, call, exception, message):
    with pytest.raises(exception, match=message):
        call(ax)


def test_pathlines_draws_every_point_coloured_by_time_with_end_dots(ax):
    t = np.array([0.0, 1.0, 2.0])
    u = np.broadcast_to(t[:, None, None], (3, 5, 9)).copy()  # u = t
    field = gk.Field(u, np.full_like(u, 0.5), times=t)
    seeds = np.array([[1.0, 1.0], [2.0, 0.5], [9.0, 9.0]])  # last outside
    lines = gk.pathlines(field, seeds, 0.0, 2.0, dt=0.25)
    art = plot.pathlines(ax, lines)
    segments = art.lines.get_segments()
    # One piece per step (few steps), in x, y order, joined end to start.
    assert len(segments) == 2 * 8
    assert np.array_equal(segments[0][0], [1.0, 1.0])
    assert np.array_equal(segments[7][-1], lines[0][-1][::-1])
    values = art.lines.get_array()
    assert values[0] == 0.125 and values[7] == 1.875  # middle of each step
    assert art.ends.get_offsets().shape == (2, 2)  # the two lines drawn
    thinned = plot.pathlines(ax, lines, max_segments=4, color_by="speed")
    assert len(thinned.lines.get_segments()) == 4
    rendered(ax.figure)


def test_pathlines_on_3d_axes_and_the_wrong_axes():
    z = y = x = np.linspace(0.0, 4.0, 5)
    zz, yy, xx = np.meshgrid(z, y, x, indexing="ij")
    field = gk.Field(-yy + 2, xx - 2, np.full_like(xx, 0.1), coords=(z, y, x))
    lines = gk.pathlines(field, [[1.0, 2.0, 3.0], [2.0, 1.0, 2.0]], 0.0, 3.0,
                         dt=0.1)
    figure = plt.figure()
    try:
        ax3 = figure.add_subplot(1, 2, 1, projection="3d")
        art = plot.pathlines(ax3, lines, color_by=None, color="red")
        rendered(figure)  # 3-D segments are projected when drawn
        assert len(art.lines.get_segments()) == int(np.sum(lines.lengths - 1))
        flat = figure.add_subplot(1, 2, 2)
        with pytest.raises(ValueError, match="ax: 3-D pathlines need 3-D "
                           "axes"):
            plot.pathlines(flat, lines)
        with pytest.raises(TypeError, match="lines: expected a gk.Pathlines"):
            plot.pathlines(flat, lines.points)
        with pytest.raises(ValueError, match="color_by: expected 'time'"):
            plot.pathlines(ax3, lines, color_by="speedy")
    finally:
        plt.close(figure)


def test_ftle_takes_a_dataarray_by_its_dimension_names(ax):
    xr = pytest.importorskip("xarray")
    lat, lon = np.linspace(30.0, 40.0, 3), np.linspace(0.0, 30.0, 4)
    values = np.arange(12.0).reshape(3, 4)
    sigma = xr.DataArray(values, dims=("lat", "lon"),
                         coords={"lat": ("lat", lat, {"units": "degN"}),
                                 "lon": lon})
    straight = plot.ftle(ax, sigma)
    _, other = plt.subplots()
    turned = plot.ftle(other, sigma.T)  # (lon, lat): the same picture
    assert np.array_equal(turned.get_array(), straight.get_array())
    assert np.array_equal(turned.get_coordinates(),
                          straight.get_coordinates())
    assert other.get_xlabel() == "lon" and other.get_ylabel() == "lat [degN]"
    assert other.get_xlim() == ax.get_xlim() == (-5.0, 35.0)
    plt.close(other.figure)

"""The input builders: coefficient planes from node velocities, and
neighbour tables."""

import numpy as np
import pytest

import gridkernels as gk


def small_integer_nodes(shape, seed):
    return np.random.default_rng(seed).integers(-4, 5, shape).astype(np.float64)


def test_cell_field_planes_follow_the_corner_formulas():
    u = np.array([[1.0, 2.0, 4.0], [8.0, 16.0, 32.0]])
    v = -u
    f = gk.cell_field_from_nodes(u, v)
    assert (f.n_rows, f.n_cols) == (2, 3)
    assert f.u0.tolist() == [[1.0, 2.0]]
    assert f.ux.tolist() == [[1.0, 2.0]]
    assert f.uy.tolist() == [[7.0, 14.0]]
    assert f.uxy.tolist() == [[16.0 - 8.0 - 2.0 + 1.0, 32.0 - 16.0 - 4.0 + 2.0]]
    assert f.vxy.tolist() == [[-7.0, -14.0]]
    assert all(p.flags.c_contiguous for p in f.planes())


def test_cell_field_rounds_each_difference_left_to_right():
    # Not exactly representable sums: uxy = U11 - U10 - U01 + U00 formed
    # left to right is 1.3000000000000003; grouping it as
    # (U11 - U10) - (U01 - U00) would give 1.3.
    u = np.array([[0.5, -0.9], [-1.8, -1.9]])
    v = -u[::-1].copy()
    f = gk.cell_field_from_nodes(u, v)
    assert f.uxy[0, 0].hex() == (1.3000000000000003).hex()
    assert f.uxy[0, 0] != 1.3
    assert f.ux[0, 0].hex() == (-0.9 - 0.5).hex()
    assert f.uy[0, 0].hex() == (-1.8 - 0.5).hex()
    assert f.v0[0, 0] == v[0, 0]
    assert f.vxy[0, 0].hex() == (((v[1, 1] - v[1, 0]) - v[0, 1])
                                 + v[0, 0]).hex()


def test_cell_field_planes_match_the_formulas_on_random_nodes():
    rng = np.random.default_rng(5)
    u = rng.uniform(-3, 3, (4, 5))
    v = rng.uniform(-3, 3, (4, 5))
    f = gk.cell_field_from_nodes(u, v)
    for a, (p0, px, py, pxy) in ((u, (f.u0, f.ux, f.uy, f.uxy)),
                                 (v, (f.v0, f.vx, f.vy, f.vxy))):
        for i in range(3):
            for j in range(4):
                a00, a01 = float(a[i, j]), float(a[i, j + 1])
                a10, a11 = float(a[i + 1, j]), float(a[i + 1, j + 1])
                assert p0[i, j].hex() == a00.hex()
                assert px[i, j].hex() == (a01 - a00).hex()
                assert py[i, j].hex() == (a10 - a00).hex()
                assert pxy[i, j].hex() == (a11 - a10 - a01 + a00).hex()


@pytest.mark.parametrize("fy,fx", [(0.0, 0.0), (0.5, 0.5), (0.25, 0.75),
                                   (0.0, 0.5), (0.5, 0.0)])
def test_library_interpolates_the_node_velocities(fy, fx):
    # With small integer node values every interpolated velocity at these
    # dyadic fractions is exact, so one Euler step of size 1 moves a seed by
    # exactly the bilinear interpolant of the four corners.
    u = small_integer_nodes((6, 7), 1)
    v = small_integer_nodes((6, 7), 2)
    field = gk.cell_field_from_nodes(u, v)
    i, j = np.indices((5, 6))
    i, j = i.reshape(-1), j.reshape(-1)

    def interpolate(a):
        return ((1 - fy) * (1 - fx) * a[i, j] + (1 - fy) * fx * a[i, j + 1]
                + fy * (1 - fx) * a[i + 1, j] + fy * fx * a[i + 1, j + 1])

    ys = i + fy
    xs = j + fx
    gk.explicit_euler(field, ys, xs, 1.0, 1)
    assert np.array_equal(ys, i + fy + interpolate(v))
    assert np.array_equal(xs, j + fx + interpolate(u))


def test_cell_field_needs_two_by_two_nodes():
    with pytest.raises(ValueError, match="u, v: expected at least 2 x 2"):
        gk.cell_field_from_nodes(np.zeros((1, 5)), np.zeros((1, 5)))


def test_neighbor_table_2d_4_and_8():
    t4 = gk.neighbor_table((2, 3), 4)  # up, left, right, down
    assert t4.dtype == np.uint64
    assert t4.tolist() == [[0, 0, 1, 3], [1, 0, 2, 4], [2, 1, 2, 5],
                           [0, 3, 4, 3], [1, 3, 5, 4], [2, 4, 5, 5]]
    t8 = gk.neighbor_table((2, 3), 8)  # row-major offsets around the pixel
    assert t8[0].tolist() == [0, 0, 0, 0, 1, 0, 3, 4]
    assert t8[4].tolist() == [0, 1, 2, 3, 5, 4, 4, 4]


def test_neighbor_table_1d_matches_a_row_of_pixels():
    assert gk.neighbor_table((5,), 2).tolist() == [[0, 1], [0, 2], [1, 3],
                                                   [2, 4], [3, 4]]


@pytest.mark.parametrize("connectivity,faces,edges,corners",
                         [(6, 6, 0, 0), (18, 6, 12, 0), (26, 6, 12, 8)])
def test_neighbor_table_3d(connectivity, faces, edges, corners):
    shape = (3, 4, 5)
    table = gk.neighbor_table(shape, connectivity)
    assert table.shape == (60, connectivity)
    centre = np.ravel_multi_index((1, 1, 1), shape)
    kinds = {1: 0, 2: 0, 3: 0}
    for n in table[centre]:
        d = np.abs(np.array(np.unravel_index(int(n), shape)) - 1).sum()
        kinds[int(d)] += 1
    assert (kinds[1], kinds[2], kinds[3]) == (faces, edges, corners)
    assert len(set(table[centre].tolist())) == connectivity
    # The corner pixel 0 has 3, 6 or 7 real neighbours; the rest are itself.
    real = {6: 3, 18: 6, 26: 7}[connectivity]
    assert (table[0] == 0).sum() == connectivity - real


def test_neighbor_table_is_symmetric():
    shape = (4, 5, 3)
    table = gk.neighbor_table(shape, 26)
    p = np.repeat(np.arange(table.shape[0]), table.shape[1])
    n = table.reshape(-1).astype(np.int64)
    pairs = set(zip(p.tolist(), n.tolist()))
    assert all((b, a) in pairs for a, b in pairs)


@pytest.mark.parametrize("shape,connectivity,message", [
    ((4, 4), 6, "connectivity: expected one of \\[4, 8\\]"),
    ((4, 4, 4), 8, "connectivity: expected one of \\[6, 18, 26\\]"),
    ((4,), 4, "connectivity: expected one of \\[2\\]"),
    ((2, 2, 2, 2), 8, "shape: expected a 1-D, 2-D or 3-D grid"),
    ((0, 4), 4, "shape: expected an integer from 1"),
    ((2**40, 2**40), 4, "shape: a table of 1208925819614629174706176 x 4 "
     "entries is larger than any array can be"),
])
def test_neighbor_table_rejects_bad_arguments(shape, connectivity, message):
    with pytest.raises(ValueError, match=message):
        gk.neighbor_table(shape, connectivity)


def test_integer_arguments_read_arrays_through_numpy_itself():
    # A 0-d integer array is an integer; a 1-element one is not, even when
    # a subclass claims another shape (numpy once failed inside with an
    # IndexError there).
    from random_calls import LyingShape
    assert gk.neighbor_table((3,), np.array(2).view(LyingShape)).shape == (
        3, 2)
    with pytest.raises(TypeError, match="connectivity: expected an integer"):
        gk.neighbor_table((3,), np.array([2]).view(LyingShape))

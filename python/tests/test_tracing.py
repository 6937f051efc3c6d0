"""Worked examples of the three tracers through the package, compared
exactly, and the multi-threaded split compared with a single call."""

import copy
import pickle

import numpy as np
import pytest

import gridkernels as gk
from helpers import (bits, by_column, by_row, double_gyre, marked, seeds,
                     uniform_field)

TOL = 1e-3
ALL_TRACERS = ("explicit_euler", "flowtrace", "flowtrace_rasterize")

# (id, planes, seed, step, backward, max_steps, expected end)
EULER_CASES = [
    ("four steps", {"u0": 1}, (1, 0), 0.5, 0, 4, (1, 2)),
    ("leaves past x_max", {"u0": 1}, (1, 7.5), 1, 0, 10, (1, 9.5)),
    ("backward leaves past 0", {"u0": 1}, (1, 1.5), 1, 1, 10, (1, -0.5)),
    ("negated step", {"u0": 1}, (1, 1.5), -1, 0, 10, (1, -0.5)),
    ("u taken before y moves", {"v0": 1, "uy": 1}, (1, 1), 0.5, 0, 1, (1.5, 1)),
    ("second step sees fy", {"v0": 1, "uy": 1}, (1, 1), 0.5, 0, 2, (2, 1.25)),
    ("lands on x_max", {"u0": 1}, (1, 8), 1, 0, 1, (1, 9)),
    ("max_steps 0", {"u0": 1}, (1, 1), 1, 0, 0, (1, 1)),
    ("seed outside", {"u0": 1}, (-1e-300, 1), 1, 0, 5, (-1e-300, 1)),
]


@pytest.mark.parametrize("planes,seed,step,backward,max_steps,end",
                         [c[1:] for c in EULER_CASES],
                         ids=[c[0] for c in EULER_CASES])
def test_explicit_euler_worked_examples(planes, seed, step, backward,
                                        max_steps, end):
    ys, xs = seeds(seed)
    out = gk.explicit_euler(uniform_field(10, **planes), ys, xs, step,
                            max_steps, backward=backward)
    assert out[0] is ys and out[1] is xs
    assert (ys[0], xs[0]) == end


GATE = {"u0": by_column({5: 1.0, 6: 7.0, 7: 4.0})}

HEUN_CASES = [
    ("four steps", {"u0": 1}, (1, 0), 0.5, 0, TOL, 4, (1, 2)),
    ("stops on the bound", {"u0": 1}, (1, 7.5), 1, 0, TOL, 10, (1, 8.5)),
    ("seed on the bound", {"u0": 1}, (1, 8.5), 1, 0, TOL, 10, (1, 8.5)),
    ("accepted point beyond", GATE, (1, 5), 1, 0, TOL, 10, (1, 9)),
    ("backward", {"u0": 1}, (1, 3), 0.5, 1, TOL, 4, (1, 1)),
    ("negated step", {"u0": 1}, (1, 3), -0.5, 0, TOL, 4, (1, 1)),
    ("negative tol", {"u0": 1}, (1, 0), 0.5, 0, -TOL, 4, (1, 2)),
    ("tol 0", {"u0": 1}, (1, 0), 0.5, 0, 0.0, 4, (1, 0)),
    ("tol nan", {"u0": 1}, (1, 0), 0.5, 0, float("nan"), 4, (1, 0)),
    ("tol inf", {"u0": 1}, (1, 0), 0.5, 0, float("inf"), 4, (1, 0)),
]


@pytest.mark.parametrize("planes,seed,step,backward,tol,max_steps,end",
                         [c[1:] for c in HEUN_CASES],
                         ids=[c[0] for c in HEUN_CASES])
def test_flowtrace_worked_examples(planes, seed, step, backward, tol,
                                   max_steps, end):
    field = uniform_field(10, **planes)
    ys, xs = seeds(seed)
    gk.flowtrace(field, ys, xs, step, tol, max_steps, backward=backward)
    assert (ys[0], xs[0]) == end
    # The rasterizing tracer writes back exactly the same positions.
    ys, xs = seeds(seed)
    gk.flowtrace_rasterize(field, ys, xs, step, tol, max_steps,
                           backward=backward)
    assert (ys[0], xs[0]) == end


DIAGONAL = {"u0": 0.5, "v0": 1}
RASTER_CASES = [
    ("three steps", DIAGONAL, [(1, 1)], 0, 3, [(4, 2.5)],
     {(1, 1), (2, 1), (2, 2), (3, 2), (4, 2), (4, 3)}),
    ("final node unmarked", DIAGONAL, [(1, 1)], 0, 2, [(3, 2)],
     {(1, 1), (2, 1), (2, 2)}),
    ("row decreases", {"u0": 0.5, "v0": -1}, [(5, 1)], 0, 1, [(4, 1.5)],
     {(5, 1), (4, 1)}),
    ("stops at the edge", {"u0": 3}, [(1, 1)], 0, 10, [(1, 7)],
     {(1, c) for c in range(1, 8)}),
    ("leaves the far column edge", {"u0": by_column({5: 1.0, 6: 9.0, 7: 5.0})},
     [(1, 5)], 0, 10, [(1, 10)], {(1, c) for c in range(5, 10)}),
    ("leaves the near row edge", {"v0": by_row({3: -1.0, 2: -9.0, 0: -5.0})},
     [(3, 2)], 0, 10, [(-2, 2)], {(1, 2), (2, 2), (3, 2)}),
    ("backward", {"u0": -0.5, "v0": -1}, [(1, 1)], 1, 3, [(4, 2.5)],
     {(1, 1), (2, 1), (2, 2), (3, 2), (4, 2), (4, 3)}),
    ("two seeds", DIAGONAL, [(1, 1), (6, 6)], 0, 2, [(3, 2), (8, 7)],
     {(1, 1), (2, 1), (2, 2), (6, 6), (7, 6), (7, 7)}),
    ("seed outside", DIAGONAL, [(8.75, 1)], 0, 3, [(8.75, 1)], set()),
]


@pytest.mark.parametrize("planes,starts,backward,max_steps,ends,nodes",
                         [c[1:] for c in RASTER_CASES],
                         ids=[c[0] for c in RASTER_CASES])
def test_flowtrace_rasterize_worked_examples(planes, starts, backward,
                                             max_steps, ends, nodes):
    ys, xs = seeds(*starts)
    _, _, raster = gk.flowtrace_rasterize(uniform_field(10, **planes), ys, xs,
                                          1.0, TOL, max_steps,
                                          backward=backward)
    assert list(zip(ys, xs)) == ends
    assert raster.shape == (10, 10) and raster.dtype == np.uint8
    assert marked(raster) == nodes


def test_rasterize_keeps_unvisited_bytes_and_sets_visited_to_one():
    raster = np.full((10, 10), 7, dtype=np.uint8)
    ys, xs = seeds((1, 1))
    out = gk.flowtrace_rasterize(uniform_field(10, **DIAGONAL), ys, xs, 1.0,
                                 TOL, 2, raster)
    assert out[2] is raster
    expected = np.full((10, 10), 7, dtype=np.uint8)
    for r, c in [(1, 1), (2, 1), (2, 2)]:
        expected[r, c] = 1
    assert np.array_equal(raster, expected)


def test_a_cell_field_pickles_and_copies_into_an_equal_immutable_one():
    field = uniform_field(5, u0=1.5, vxy=lambda i, j: i - j)
    for other in (pickle.loads(pickle.dumps(field)), copy.copy(field),
                  copy.deepcopy(field)):
        assert other.shape == field.shape
        for mine, theirs in zip(field.planes(), other.planes()):
            assert np.array_equal(bits(mine), bits(theirs))
            assert not theirs.flags.writeable
        with pytest.raises(AttributeError, match="n_rows: a CellField is"):
            other.n_rows = 1


def test_seed_arrays_of_any_shape_are_traced_in_place():
    ys = np.array([[1.0, 1.0], [1.0, 1.0]])
    xs = np.array([[0.0, 1.0], [2.0, 3.0]])
    gk.explicit_euler(uniform_field(10, u0=1), ys, xs, 0.5, 4)
    assert np.array_equal(xs, [[2.0, 3.0], [4.0, 5.0]])
    assert np.array_equal(ys, np.ones((2, 2)))


# backward is any 32-bit integer; the direction is (int8)(1 - 2*backward)
# formed with 32-bit wrap-around. In a uniform field of u = 1, v = 0.5 one
# step of 0.25 from (4, 4) moves by (0.125, 0.25) times the direction.
# (backward, direction, tracers)
BACKWARD_CASES = [
    (0, 1, ALL_TRACERS), (1, -1, ALL_TRACERS), (False, 1, ALL_TRACERS),
    (True, -1, ALL_TRACERS), (np.int64(1), -1, ALL_TRACERS),
    (-1, 3, ALL_TRACERS), (2, -3, ALL_TRACERS), (128, 1, ALL_TRACERS),
    (127, 3, ALL_TRACERS), (129, -1, ALL_TRACERS),
    (2**31 - 1, 3, ALL_TRACERS), (-(2**31), 1, ALL_TRACERS),
    (64, -127, ("explicit_euler",)), (-64, -127, ("explicit_euler",)),
    (-63, 127, ("explicit_euler",)),
]


@pytest.mark.parametrize(
    "backward,direction,tracer",
    [(b, d, t) for b, d, tracers in BACKWARD_CASES for t in tracers],
    ids=[f"{t}-{b!r}" for b, d, tracers in BACKWARD_CASES for t in tracers])
def test_backward_gives_its_direction(backward, direction, tracer):
    field = uniform_field(10, u0=1.0, v0=0.5)
    ys, xs = seeds((4, 4))
    extra = () if tracer == "explicit_euler" else (TOL,)
    getattr(gk, tracer)(field, ys, xs, 0.25, *extra, 1, backward=backward)
    assert (ys[0], xs[0]) == (4 + 0.125 * direction, 4 + 0.25 * direction)


@pytest.fixture(scope="module")
def gyre():
    return double_gyre()


def random_seeds(n, field, margin, rng_seed=1):
    rng = np.random.default_rng(rng_seed)
    ys = rng.uniform(0, field.n_rows - margin, n)
    xs = rng.uniform(0, field.n_cols - margin, n)
    return ys, xs


@pytest.mark.parametrize("workers", [2, 3, 8, 1000])
@pytest.mark.parametrize("backward", [0, 1])
def test_workers_give_the_result_of_one_call(gyre, workers, backward):
    for tracer, extra, margin in [(gk.explicit_euler, (), 1.0),
                                  (gk.flowtrace, (1e-4,), 1.5)]:
        ys, xs = random_seeds(501, gyre, margin)
        one = tracer(gyre, ys.copy(), xs.copy(), 0.05, *extra, 200,
                     backward=backward)
        many = tracer(gyre, ys.copy(), xs.copy(), 0.05, *extra, 200,
                      backward=backward, workers=workers)
        assert np.array_equal(bits(one[0]), bits(many[0]))
        assert np.array_equal(bits(one[1]), bits(many[1]))
        assert not np.array_equal(one[1], xs)  # the seeds did move


@pytest.mark.parametrize("workers", [2, 5, 1000])
def test_workers_give_the_raster_of_one_call(gyre, workers):
    ys, xs = random_seeds(300, gyre, 1.5, rng_seed=2)
    background = np.random.default_rng(3).integers(
        0, 4, gyre.shape).astype(np.uint8)
    one = gk.flowtrace_rasterize(gyre, ys.copy(), xs.copy(), 0.2, 1e-4, 150,
                                 background.copy())
    many = gk.flowtrace_rasterize(gyre, ys.copy(), xs.copy(), 0.2, 1e-4, 150,
                                  background.copy(), workers=workers)
    assert np.array_equal(bits(one[0]), bits(many[0]))
    assert np.array_equal(bits(one[1]), bits(many[1]))
    assert np.array_equal(one[2], many[2])
    assert (one[2] != background).any()


def test_no_seeds_is_not_an_error(gyre):
    ys = np.empty(0)
    xs = np.empty(0)
    _, _, raster = gk.flowtrace_rasterize(gyre, ys, xs, 0.1, 1e-4, 10,
                                          workers=4)
    assert not raster.any()

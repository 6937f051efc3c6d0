"""gk.streamlines: every line is exactly the positions its trace passes,
ends exactly where the plain exports end, and says why it ended."""

import numpy as np
import pytest

import gridkernels as gk
from gridkernels import trajectories as sl_module
from helpers import bits, seeds, uniform_field
from plain import (EULER, HEUN, MARGIN, drifting_gyre, plain, random_seeds,
                   trajectory)

TOL = 1e-3


@pytest.fixture(scope="module")
def field():
    return drifting_gyre()


def tol_of(method):
    return None if method == EULER else 1e-4


def assert_bits_equal(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    assert a.shape == b.shape
    assert np.array_equal(bits(a), bits(b))


@pytest.mark.parametrize("backward", [0, 1])
@pytest.mark.parametrize("method", [EULER, HEUN])
def test_last_points_are_the_plain_final_positions(field, method, backward):
    ys, xs = random_seeds(field, 400, MARGIN[method], spill=0.5)
    lines = gk.streamlines(field, ys, xs, 0.1, 500, tol=tol_of(method),
                           backward=backward)
    end_y, end_x = plain(method, field, ys, xs, 0.1, 500, tol=1e-4,
                         backward=backward)
    traced = lines.reasons != "outside"
    last = lines.points[lines.offsets[1:][traced] - 1]
    assert_bits_equal(last[:, 0], end_y[traced])
    assert_bits_equal(last[:, 1], end_x[traced])
    # Seeds outside are not traced: empty lines, positions unchanged.
    assert (lines.lengths[~traced] == 0).all()
    assert_bits_equal(end_y[~traced], ys[~traced])
    assert (~traced).any() and traced.sum() > 300


@pytest.mark.parametrize("method", [EULER, HEUN])
def test_every_position_is_one_the_trace_passes(field, method):
    ys, xs = random_seeds(field, 12, MARGIN[method], rng_seed=7, spill=0.3)
    lines = gk.streamlines(field, ys, xs, 0.4, 40, tol=tol_of(method))
    for i, line in enumerate(lines):
        want = trajectory(method, field, ys[i], xs[i], 0.4, 40, tol=1e-4)
        assert_bits_equal(line, want)


# (id, planes, seed, step, tol, max_steps, positions, reason)
WORKED = [
    ("euler four steps", {"u0": 1}, (1, 0), 0.5, None, 4,
     [(1, 0), (1, 0.5), (1, 1), (1, 1.5), (1, 2)], "max_steps"),
    ("euler leaves", {"u0": 1}, (1, 7.5), 1, None, 10,
     [(1, 7.5), (1, 8.5), (1, 9.5)], "left_domain"),
    ("euler standing still stops at once", {}, (2, 2), 1, None, 3,
     [(2, 2)], "stuck"),
    ("heun standing still stops at once", {}, (2, 2), 1, TOL, 10**9,
     [(2, 2)], "stuck"),
    ("euler nan position ends it", {"u0": np.nan}, (1, 1), 1, None, 5,
     [(1, 1), (1, np.nan)], "left_domain"),
    ("heun four steps", {"u0": 1}, (1, 0), 0.5, TOL, 4,
     [(1, 0), (1, 0.5), (1, 1), (1, 1.5), (1, 2)], "max_steps"),
    ("heun stuck before the bound", {"u0": 1}, (1, 7.75), 1, TOL, 10,
     [(1, 7.75)], "stuck"),
    ("heun stops on the bound, then stuck", {"u0": 1}, (1, 7.5), 1, TOL, 10,
     [(1, 7.5), (1, 8.5)], "stuck"),
    ("heun tol 0 never moves", {"u0": 1}, (1, 1), 0.5, 0.0, 4,
     [(1, 1)], "max_steps"),
    ("seed outside", {"u0": 1}, (-0.5, 1), 1, None, 5, [], "outside"),
    ("nan seed", {"u0": 1}, (np.nan, 1), 1, TOL, 5, [], "outside"),
    ("heun seed past its margin", {"u0": 1}, (8.75, 1), 1, TOL, 5, [],
     "outside"),
    ("max_steps 0", {"u0": 1}, (1, 1), 1, TOL, 0, [(1, 1)], "max_steps"),
]


@pytest.mark.parametrize("planes,seed,step,tol,max_steps,positions,reason",
                         [c[1:] for c in WORKED], ids=[c[0] for c in WORKED])
def test_worked_lines_and_reasons(planes, seed, step, tol, max_steps,
                                  positions, reason):
    ys, xs = seeds(seed)
    lines = gk.streamlines(uniform_field(10, **planes), ys, xs, step,
                           max_steps, tol=tol)
    assert_bits_equal(lines[0], np.array(positions).reshape(-1, 2))
    assert list(lines.reasons) == [reason]
    assert (ys[0], xs[0]) == seed or np.isnan(seed[0])  # never written


def test_every_reason_on_one_fixture():
    """One small field and one call per method, each seed ending for
    another reason, the codes those of flowtrace.h."""
    field = uniform_field(10, u0=1.0)
    ys, xs = seeds((1, 1), (1, 7.25), (-1, 1), (1, 2))
    euler = gk.streamlines(field, ys, xs, 1.0, 3, max_points=None)
    assert list(euler.reasons) == ["max_steps", "left_domain", "outside",
                                   "max_steps"]
    heun = gk.streamlines(field, ys, xs, 1.0, 3, tol=TOL, max_points=3)
    assert list(heun.reasons) == ["max_points", "stuck", "outside",
                                  "max_points"]
    assert list(heun.codes) == [5, 4, 3, 5]
    assert list(euler.codes) == [2, 1, 3, 2]
    assert {c: gk.REASON_NAMES[c] for c in range(1, 6)} == {
        1: "left_domain", 2: "max_steps", 3: "outside", 4: "stuck",
        5: "max_points"}


@pytest.mark.parametrize("max_points", [1, 2, 5, 17, 1000])
def test_max_points_cuts_lines_to_their_first_positions(field, max_points):
    ys, xs = random_seeds(field, 50, 1.0, rng_seed=3)
    full = gk.streamlines(field, ys, xs, 0.1, 200)
    cut = gk.streamlines(field, ys, xs, 0.1, 200, max_points=max_points)
    for i in range(len(full)):
        assert_bits_equal(cut[i], full[i][:max_points])
        # Euler writes a position every iteration: a line is cut exactly
        # when its full trace has more positions.
        want = ("max_points" if full.lengths[i] > max_points
                else full.reasons[i])
        assert cut.reasons[i] == want


@pytest.mark.parametrize("both,max_points", [(False, None), (True, None),
                                             (False, 50), (True, 7)])
@pytest.mark.parametrize("method", [EULER, HEUN])
def test_small_buffers_and_batches_give_the_same_lines(field, method, both,
                                                       max_points,
                                                       monkeypatch):
    """Buffers far shorter than the lines (every seed pauses full many
    times) and batches of a few seeds give exactly the same lines, reasons
    and iterations, cut ones included."""
    ys, xs = random_seeds(field, 40, MARGIN[method], rng_seed=5, spill=0.3)
    kw = dict(tol=tol_of(method), both_directions=both, max_points=max_points)
    want = gk.streamlines(field, ys, xs, 0.1, 300, **kw)
    monkeypatch.setattr(sl_module, "POINT_BUFFER", 8)
    monkeypatch.setattr(sl_module, "MIN_CAPACITY", 3)
    monkeypatch.setattr(sl_module, "BATCH_SEEDS", 7)
    sizes = []
    original = sl_module._capacity

    def logged(n, max_steps, max_points):
        sizes.append((n, original(n, max_steps, max_points)))
        return sizes[-1][1]

    monkeypatch.setattr(sl_module, "_capacity", logged)
    got = gk.streamlines(field, ys, xs, 0.1, 300, **kw)
    assert_bits_equal(got.points, want.points)
    for name in ("offsets", "codes", "steps", "start_codes", "start_steps",
                 "iterations", "start_iterations"):
        assert np.array_equal(getattr(got, name), getattr(want, name)), name
    assert sizes == ([(7, 3)] * 5 + [(5, 3)]) * (2 if both else 1)
    if max_points is not None:
        assert (want.codes == 5).any()


def rotation(n=41):
    """A solid rotation about the grid's centre: every line circles."""
    y, x = np.indices((n, n), dtype=np.float64)
    c = (n - 1) / 2
    return gk.cell_field_from_nodes(-(y - c), x - c)


@pytest.mark.parametrize("n_seeds", [1, 7, 4000, 70000])
@pytest.mark.parametrize("tol", [None, 1e-3])
def test_a_line_cut_at_max_points_counts_the_steps_behind_its_end(
        n_seeds, tol):
    """Whatever the number of seeds traced beside it (buffers, batches):
    a cut line of 100 positions counts the 99 steps that moved it (steps,
    also under the first name, iterations)."""
    field = rotation()
    rng = np.random.default_rng(2)
    ys, xs = rng.uniform(12, 28, (2, n_seeds))
    ys[0], xs[0] = 20.0, 30.0
    lines = gk.streamlines(field, ys, xs, 0.1, 10**4, tol=tol,
                           max_points=100, both_directions=tol is None)
    assert lines.reasons[0] == "max_points"
    assert lines.lengths[0] == (199 if tol is None else 100)
    assert lines.steps[0] == 99 and lines.iterations is lines.steps
    if tol is None:
        assert lines.start_steps[0] == 99
        assert lines.start_iterations is lines.start_steps
        assert lines.start_reasons[0] == "max_points"
    else:
        assert lines.start_steps is lines.start_iterations is None


@pytest.mark.parametrize("workers", [2, 5, -1])
def test_threads_give_the_same_lines(field, workers):
    ys, xs = random_seeds(field, 300, 1.5, rng_seed=11, spill=0.5)
    one = gk.streamlines(field, ys, xs, 0.1, 200, tol=1e-4,
                         both_directions=True)
    many = gk.streamlines(field, ys, xs, 0.1, 200, tol=1e-4,
                          both_directions=True, workers=workers)
    assert_bits_equal(many.points, one.points)
    assert np.array_equal(many.offsets, one.offsets)
    assert np.array_equal(many.codes, one.codes)
    assert np.array_equal(many.start_codes, one.start_codes)


@pytest.mark.parametrize("backward", [0, 1])
@pytest.mark.parametrize("method", [EULER, HEUN])
def test_both_directions_join_the_two_traces(field, method, backward):
    ys, xs = random_seeds(field, 60, MARGIN[method], rng_seed=9, spill=0.5)
    tol = tol_of(method)
    both = gk.streamlines(field, ys, xs, 0.1, 150, tol=tol, backward=backward,
                          both_directions=True)
    ahead = gk.streamlines(field, ys, xs, 0.1, 150, tol=tol,
                           backward=backward)
    behind = gk.streamlines(field, ys, xs, 0.1, 150, tol=tol,
                            backward=1 - backward)
    for i in range(len(both)):
        tail = behind[i][::-1][:-1] if len(ahead[i]) else behind[i][::-1]
        assert_bits_equal(both[i], np.concatenate([tail, ahead[i]]))
    assert np.array_equal(both.codes, ahead.codes)
    assert np.array_equal(both.start_codes, behind.codes)
    assert list(both.start_reasons) == list(behind.reasons)
    assert ahead.start_codes is None and ahead.start_reasons is None


@pytest.mark.parametrize("backward,opposite", [(0, 1), (1, 0), (2, -1),
                                               (-1, 2), (128, 1), (64, -63)])
def test_opposite_direction_flag(backward, opposite):
    def factor(b):
        return (1 - 2 * b + 128) % 256 - 128

    assert sl_module._opposite(backward) == opposite
    assert factor(opposite) == -factor(backward)


def test_the_object_gives_lines_every_way(field):
    ys, xs = seeds((3, 3), (-1, 0), (10, 20))
    lines = gk.streamlines(field, ys, xs, 0.2, 30)
    assert len(lines) == 3
    assert lines.points.dtype == np.float64 and lines.points.shape[1] == 2
    assert lines.offsets.dtype == np.int64 and lines.offsets[0] == 0
    assert lines.offsets[-1] == len(lines.points)
    listed = list(lines)
    assert [len(a) for a in listed] == list(lines.lengths)
    assert lines.lengths[1] == 0
    for i, (a, xy) in enumerate(zip(listed, lines.to_lines())):
        assert_bits_equal(a, lines[i])
        assert_bits_equal(xy, a[:, ::-1])  # x first, for plotting
    assert_bits_equal(lines[-1], lines[2])
    assert_bits_equal(lines[0][0], (3, 3))
    with pytest.raises(IndexError):
        lines[3]
    assert repr(lines).startswith("Streamlines(3 lines")


@pytest.mark.parametrize("both", [False, True])
@pytest.mark.parametrize("picked", [slice(1, 3), slice(None, None, -1),
                                    slice(0, 7, 3), slice(5, 2), slice(-2,
                                                                      None)])
def test_a_slice_gives_the_streamlines_of_those_lines(field, picked, both):
    ys, xs = random_seeds(field, 7, 1.5, rng_seed=3, spill=0.5)
    lines = gk.streamlines(field, ys, xs, 0.2, 30, tol=1e-3,
                           both_directions=both)
    part = lines[picked]
    numbers = range(len(lines))[picked]
    assert isinstance(part, gk.Streamlines) and len(part) == len(numbers)
    for k, i in enumerate(numbers):
        assert_bits_equal(part[k], lines[i])
    assert np.array_equal(part.codes, lines.codes[picked])
    assert np.array_equal(part.iterations, lines.iterations[picked])
    assert part.offsets[-1] == len(part.points)
    if both:
        assert np.array_equal(part.start_codes, lines.start_codes[picked])
        assert np.array_equal(part.start_iterations,
                              lines.start_iterations[picked])
    else:
        assert part.start_codes is None


def test_no_seeds(field):
    lines = gk.streamlines(field, np.empty(0), np.empty(0), 0.1, 10,
                           both_directions=True)
    assert len(lines) == 0 and lines.points.shape == (0, 2)
    assert list(lines.offsets) == [0] and list(lines.to_lines()) == []


def test_seeds_of_any_real_kind_are_read_not_written(field):
    ys = np.array([[3, 4], [5, 6]], dtype=np.int32)
    xs = [[3.5, 4.5], [5.5, 6.5]]
    lines = gk.streamlines(field, ys, xs, 0.2, 10)
    want = gk.streamlines(field, np.array([3., 4, 5, 6]),
                          np.array([3.5, 4.5, 5.5, 6.5]), 0.2, 10)
    assert_bits_equal(lines.points, want.points)
    assert ys.tolist() == [[3, 4], [5, 6]]


# (id, keyword changes, exception, message)
BAD_ARGUMENTS = [
    ("ys strings", {"ys": np.array(["a"])}, TypeError, "ys: expected real"),
    ("xs complex", {"xs": np.array([1j])}, TypeError, "xs: expected real"),
    ("shapes differ", {"xs": np.zeros(2)}, ValueError, "ys, xs: expected"),
    ("field planes", {"field": "planes"}, TypeError, "field: expected"),
    ("step string", {"step": "1"}, TypeError, "step: expected a real"),
    ("tol string", {"tol": "1"}, TypeError, "tol: expected a real"),
    ("max_steps float", {"max_steps": 2.0}, TypeError, "max_steps"),
    ("max_points 0", {"max_points": 0}, ValueError, "max_points: expected"),
    ("both_directions 1", {"both_directions": 1}, TypeError,
     "both_directions: expected True or False"),
    ("progress None", {"progress": None}, TypeError, "progress: expected"),
    ("workers 0", {"workers": 0}, ValueError, "workers: expected"),
    ("workers -2", {"workers": -2}, ValueError, "workers: expected"),
    ("ys a view of 2**40 seeds", {"ys": np.broadcast_to(1.0, (1 << 40,)),
                                  "xs": np.broadcast_to(1.0, (1 << 40,))},
     MemoryError, "ys: no memory for a float64 copy of 1099511627776 values"),
]


@pytest.mark.parametrize("change,exception,message",
                         [c[1:] for c in BAD_ARGUMENTS],
                         ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_naming_them(change, exception, message):
    a = {"field": uniform_field(6, u0=1.0), "ys": np.array([1.0]),
         "xs": np.array([1.0]), "step": 0.5, "max_steps": 3}
    a.update(change)
    with pytest.raises(exception, match=message):
        gk.streamlines(**a)

"""progress=True: a tqdm bar when tqdm is installed, a plain stderr line
otherwise; either way it reaches the whole amount, and the results do not
change."""

import io
import sys

import numpy as np
import pytest

import gridkernels as gk
from gridkernels import _progress
from helpers import bits, double_gyre


@pytest.fixture(scope="module")
def gyre():
    return double_gyre()


def seeds(n=50):
    return np.linspace(4.0, 28.0, n), np.linspace(4.0, 60.0, n)


CALLS = {
    "explicit_euler": lambda f, ys, xs, **kw: gk.explicit_euler(
        f, ys, xs, 0.05, 400, **kw),
    "flowtrace": lambda f, ys, xs, **kw: gk.flowtrace(
        f, ys, xs, 0.05, 1e-4, 400, **kw),
    "flowtrace_rasterize": lambda f, ys, xs, **kw: gk.flowtrace_rasterize(
        f, ys, xs, 0.05, 1e-4, 400, **kw),
    "streamlines": lambda f, ys, xs, **kw: gk.streamlines(
        f, ys, xs, 0.05, 400, both_directions=True, **kw),
}


def without_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import raises


@pytest.mark.parametrize("name", list(CALLS))
def test_plain_line_reaches_every_iteration(gyre, name, monkeypatch, capsys):
    without_tqdm(monkeypatch)
    quiet = CALLS[name](gyre, *seeds())
    capsys.readouterr()
    shown = CALLS[name](gyre, *seeds(), progress=True)
    err = capsys.readouterr().err
    total = 50 * 400 * (2 if name == "streamlines" else 1)
    assert err.endswith(f"{name}: 100% {total:.3g}/{total:.3g} steps "
                        f"{err.split()[-2]} s\n")
    assert err.startswith(f"\r{name}: ")
    if name == "streamlines":
        assert np.array_equal(bits(quiet.points), bits(shown.points))
    else:
        for a, b in zip(quiet, shown):
            assert np.array_equal(a.view(np.uint8), b.view(np.uint8))


@pytest.mark.parametrize("name", list(CALLS))
def test_tqdm_bar_when_installed(gyre, name, capsys):
    pytest.importorskip("tqdm")
    CALLS[name](gyre, *seeds(), progress=True)
    err = capsys.readouterr().err
    total = 50 * 400 * (2 if name == "streamlines" else 1)
    assert f"{name}: 100%" in err
    assert f"{total / 1000:.1f}k/{total / 1000:.1f}k" in err


def test_no_progress_writes_nothing(gyre, capsys):
    for call in CALLS.values():
        call(gyre, *seeds())
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("name", sorted(CALLS))
def test_progress_without_a_stderr_is_silent(gyre, name, monkeypatch):
    # pythonw and some services run with sys.stderr None; tqdm and the
    # plain line would fail there on their first write.
    monkeypatch.setattr(sys, "stderr", None)
    def result_bytes(r):
        arrays = r if isinstance(r, tuple) else (r.points, r.offsets, r.codes)
        return [a.tobytes() for a in arrays]
    plain = CALLS[name](gyre, *seeds())
    drawn = CALLS[name](gyre, *seeds(), progress=True)
    assert result_bytes(drawn) == result_bytes(plain)


def test_plain_line_is_redrawn_at_most_ten_times_a_second(monkeypatch):
    clock = iter([0.0, 0.0, 0.05, 0.08, 0.12, 0.15, 0.3, 0.31])
    monkeypatch.setattr(_progress.time, "perf_counter", lambda: next(clock))
    out = io.StringIO()
    line = _progress._Line(200.0, "trace", out)
    with line:
        for _ in range(6):
            line.advance(20)
    frames = out.getvalue().split("\r")[1:]
    assert frames == [
        "trace:  10% 20/200 steps 0.0 s",
        "trace:  40% 80/200 steps 0.1 s",
        "trace:  60% 120/200 steps 0.3 s",
        "trace:  60% 120/200 steps 0.3 s\n",
    ]


def test_advect_shows_the_engine_steps_known_ahead_or_not(monkeypatch,
                                                         capsys):
    without_tqdm(monkeypatch)
    t = np.array([0.0, 1.0, 2.0])
    u = np.ones((3, 6, 6))
    field = gk.Field(u, u * 0.0, times=t)
    points = np.column_stack([np.linspace(1, 4, 7), np.full(7, 0.5)])
    quiet = gk.advect(field, points, 0.0, 2.0, dt=0.25)
    capsys.readouterr()
    # Fixed steps: the total is known, every particle makes eight.
    shown = gk.advect(field, points, 0.0, 2.0, dt=0.25, progress=True)
    err = capsys.readouterr().err
    assert err.endswith(f"advect: 100% 56/56 steps {err.split()[-2]} "
                        "s\n")
    assert bits(shown.positions).tolist() == bits(quiet.positions).tolist()
    # Adaptive steps: no total, the count the engine made (0.5, 1 landing
    # on the snapshot, then one step of 1 to t1: three per particle).
    gk.pathlines(field, points, 0.0, 2.0, method="rk45", dt=0.5,
                 progress=True)
    err = capsys.readouterr().err
    assert err.endswith(f"pathlines: 21 steps {err.split()[-2]} s\n")


@pytest.mark.parametrize("call", ["advect", "pathlines", "flow_map",
                                  "flow_map lazy"])
def test_particles_that_leave_early_still_fill_the_bar(monkeypatch, capsys,
                                                       call):
    # u = 1 carries every particle out of x in [0, 5] long before t1 = 20:
    # the bar counts the steps they will never take and ends at 100%.
    without_tqdm(monkeypatch)
    t = np.array([0.0, 10.0, 20.0])
    u = np.ones((3, 6, 6))
    field = gk.Field(u, u * 0.0, times=t)
    points = np.column_stack([np.full(4, 2.0), np.linspace(0.5, 3.5, 4)])
    if call in ("advect", "pathlines"):
        ended = getattr(gk, call)(field, points, 0.0, 20.0, dt=0.5,
                                  progress=True).reasons
        total = 4 * 40
    else:
        if call == "flow_map lazy":
            da = pytest.importorskip("dask.array")
            field = gk.Field(da.from_array(u), da.from_array(u * 0.0),
                             times=t)
        ended = gk.flow_map(field, 0.0, T=20.0, dt=0.5,
                            progress=True).reasons.ravel()
        total = 36 * 40
    assert "left_domain" in set(ended)
    err = capsys.readouterr().err
    label = "flow map" if call.startswith("flow_map") else call
    assert err.endswith(f"{label}: 100% {total:.3g}/{total:.3g} steps "
                        f"{err.split()[-2]} s\n"), err[-80:]


def test_ftle_shows_the_flow_map_steps_then_the_exponents_seeds(
        monkeypatch, capsys):
    """ft_ftle's counter counts seeds: a display of its own, after the
    steps of the flow map, each reaching its total; the map unchanged."""
    without_tqdm(monkeypatch)
    t = np.array([0.0, 1.0, 2.0])
    u = np.ones((3, 6, 6))
    field = gk.Field(u, u * 0.5, times=t)
    grid = (np.linspace(0.5, 2.0, 4), np.linspace(0.5, 1.5, 3))
    quiet = gk.ftle(field, 0.0, T=1.0, grid=grid, dt=0.25)
    capsys.readouterr()
    shown = gk.ftle(field, 0.0, T=1.0, grid=grid, dt=0.25, progress=True)
    lines = capsys.readouterr().err.split("\n")
    assert lines[0].split("\r")[-1].startswith("ftle: 100% 48/48 steps ")
    assert lines[1].split("\r")[-1].startswith(
        "ftle exponents: 100% 12/12 seeds ")
    assert lines[2:] == [""]
    assert bits(shown).tolist() == bits(quiet).tolist()

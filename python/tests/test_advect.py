"""gk.advect and gk.pathlines: bad input refused naming the argument with
nothing written, advect equal to the pathlines' last points bit for bit,
the same bits for every window, thread count and way of handing the series
over (numpy, dask, xarray with dimensions in any order), the stop reasons,
and the accuracy of the integrators on fields they reproduce."""

import numpy as np
import pytest

import gridkernels as gk
from helpers import bits

# --- fields -------------------------------------------------------------------


def double_gyre(nx=41, ny=21, n_times=21, t_end=10.0, dtype=np.float64):
    """The unsteady double gyre (A = 0.1, eps = 0.25, omega = 2 pi / 10)
    on [0, 2] x [0, 1], sampled at the nodes every t_end / (n_times - 1):
    u, v shaped (time, y, x), the times, and the axes."""
    t = np.linspace(0.0, t_end, n_times)
    y = np.linspace(0.0, 1.0, ny)
    x = np.linspace(0.0, 2.0, nx)
    tt, yy, xx = np.meshgrid(t, y, x, indexing="ij")
    a, eps, omega = 0.1, 0.25, 2 * np.pi / 10
    s = eps * np.sin(omega * tt)
    f = s * xx**2 + (1 - 2 * s) * xx
    dfdx = 2 * s * xx + (1 - 2 * s)
    u = -np.pi * a * np.sin(np.pi * f) * np.cos(np.pi * yy)
    v = np.pi * a * np.cos(np.pi * f) * np.sin(np.pi * yy) * dfdx
    return u.astype(dtype), v.astype(dtype), t, y, x


def gyre_field(**kwargs):
    u, v, t, y, x = double_gyre(**kwargs)
    return gk.Field(u, v, times=t, spacing=(y[1] - y[0], x[1] - x[0]))


def gyre_seeds(n=24, seed=1):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(0.05, 0.95, n),
                            rng.uniform(0.05, 1.95, n)])


def abc_field(n=12):
    """A steady ABC flow on [0, 2 pi]^3, float32 storage, uneven z."""
    z = np.sort(np.concatenate(([0.0, 2 * np.pi], np.random.default_rng(3)
                                .uniform(0, 2 * np.pi, n - 2))))
    y = x = np.linspace(0.0, 2 * np.pi, n)
    zz, yy, xx = np.meshgrid(z, y, x, indexing="ij")
    a, b, c = np.sqrt(3), np.sqrt(2), 1.0
    u = a * np.sin(zz) + c * np.cos(yy)
    v = b * np.sin(xx) + a * np.cos(zz)
    w = c * np.sin(yy) + b * np.cos(xx)
    return gk.Field(*(q.astype(np.float32) for q in (u, v, w)),
                    coords=(z, y, x))


def abc_seeds(n=16, seed=2):
    return np.random.default_rng(seed).uniform(0.5, 5.5, (n, 3))


# --- bad input --------------------------------------------------------------------

def valid_arguments():
    return dict(field=gyre_field(n_times=6, t_end=5.0), points=gyre_seeds(4),
                t0=0.0, t1=2.0, method="rk4", dt=0.1)


def with_rk45(a):
    a.update(method="rk45", dt=None)
    return a


# (id, change of the valid arguments, exception, message)
ERROR_CASES = [
    ("field a CellField", lambda a: a.update(
        field=gk.cell_field_from_nodes(np.zeros((3, 3)), np.zeros((3, 3)))),
     TypeError, "field: expected a gk.Field, got CellField"),
    ("points of 3-D positions in 2-D",
     lambda a: a.update(points=np.zeros((4, 3))), ValueError,
     r"points: expected an \(n, 2\) array of y, x positions for a 2-D "
     r"field, got shape \(4, 3\)"),
    ("points flat", lambda a: a.update(points=np.zeros(2)), ValueError,
     r"points: expected an \(n, 2\) array"),
    ("points strings", lambda a: a.update(points=np.array([["a", "b"]])),
     TypeError, "points: expected real numbers"),
    ("points an object", lambda a: a.update(points=object()), TypeError,
     "points: expected a numpy array, a sequence or a number"),
    ("t0 before the series", lambda a: a.update(t0=-1.0), ValueError,
     r"t0: -1.0 is not a finite time within the field's times, 0.0 to 5.0"),
    ("t0 NaN", lambda a: a.update(t0=np.nan), ValueError,
     "t0: nan is not a finite time"),
    ("t0 one entry after the series",
     lambda a: a.update(t0=np.array([0.0, 1.0, 6.0, 2.0])), ValueError,
     r"t0: 6.0 \(entry 2\) is not a finite time"),
    ("t0 of the wrong length", lambda a: a.update(t0=np.zeros(3)),
     ValueError, "t0: expected one time or 4, one per point"),
    ("t0 a string", lambda a: a.update(t0="0"), TypeError,
     "t0: expected a real number"),
    ("t1 infinite", lambda a: a.update(t1=np.inf), ValueError,
     "t1: expected a finite time"),
    ("t1 a bool", lambda a: a.update(t1=True), TypeError,
     "t1: expected a real number, got the bool"),
    ("method unknown", lambda a: a.update(method="rk5"), ValueError,
     "method: expected one of 'euler', 'rk4', 'heun', 'rk45', got 'rk5'"),
    ("method upper case", lambda a: a.update(method="RK4"), ValueError,
     "method: expected one of"),
    ("dt missing for rk4", lambda a: a.update(dt=None), ValueError,
     "dt: method 'rk4' steps at a fixed dt; give one"),
    ("dt negative", lambda a: a.update(dt=-0.1), ValueError,
     "dt: expected a finite number above 0"),
    ("dt zero", lambda a: a.update(dt=0), ValueError,
     "dt: expected a finite number above 0"),
    ("dt NaN", lambda a: a.update(dt=np.nan), ValueError,
     "dt: expected a finite number above 0"),
    ("rtol negative", lambda a: with_rk45(a).update(rtol=-1e-6),
     ValueError, "rtol: expected a finite number of at least 0"),
    ("rtol and atol zero", lambda a: with_rk45(a).update(rtol=0, atol=0),
     ValueError, "rtol, atol: at least one must be above 0"),
    ("atol zero for heun", lambda a: a.update(method="heun", atol=0),
     ValueError, "atol: method 'heun' steps under"),
    ("dt_min for rk4", lambda a: a.update(dt_min=1e-3), ValueError,
     "dt_min: method 'rk4' steps at a fixed dt"),
    ("dt_max for euler", lambda a: a.update(method="euler", dt_max=1.0),
     ValueError, "dt_max: method 'euler' steps at a fixed dt"),
    ("dt_min above dt_max",
     lambda a: with_rk45(a).update(dt_min=0.5, dt_max=0.1), ValueError,
     "dt_min, dt_max: dt_min 0.5 is above dt_max 0.1"),
    ("dt above dt_max", lambda a: with_rk45(a).update(dt=0.5, dt_max=0.1),
     ValueError, "dt: 0.5 is above dt_max 0.1"),
    ("dt below dt_min", lambda a: with_rk45(a).update(dt=0.01, dt_min=0.1),
     ValueError, "dt: 0.01 is below dt_min 0.1"),
    ("max_steps 0", lambda a: a.update(max_steps=0), ValueError,
     "max_steps: expected an integer from 1"),
    ("max_steps a float", lambda a: a.update(max_steps=10.0), TypeError,
     "max_steps: expected an integer"),
    ("workers 0", lambda a: a.update(workers=0), ValueError,
     r"workers: expected -1 \(one thread per core\)"),
    ("progress 1", lambda a: a.update(progress=1), TypeError,
     "progress: expected True or False"),
    ("window 1", lambda a: a.update(window=1), ValueError,
     "window: expected an integer from 2"),
]


@pytest.mark.parametrize("function", ["advect", "pathlines"])
@pytest.mark.parametrize("change,exception,message",
                         [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_bad_input_is_refused_naming_the_argument_with_nothing_written(
        function, change, exception, message):
    a = valid_arguments()
    change(a)
    arrays = {k: v for k, v in a.items() if isinstance(v, np.ndarray)}
    before = {k: v.copy() for k, v in arrays.items()}
    with pytest.raises(exception, match=message):
        getattr(gk, function)(**a)
    for k, v in arrays.items():
        assert v.tobytes() == before[k].tobytes(), f"{k} was written"


def test_a_copy_of_the_points_that_cannot_be_had_is_a_memory_error():
    points = np.broadcast_to(np.zeros(2), (2**42, 2))
    with pytest.raises(MemoryError, match="points: no memory"):
        gk.advect(gyre_field(n_times=3), points, 0.0, 1.0, dt=0.1)

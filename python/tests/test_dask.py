"""The Dask recipe: chunk-by-chunk tracing equals one call."""

import numpy as np
import pytest

import gridkernels as gk
from helpers import bits, double_gyre

da = pytest.importorskip("dask.array")
import dask  # noqa: E402


@pytest.fixture(scope="module")
def setup():
    field = double_gyre()
    rng = np.random.default_rng(7)
    ys = rng.uniform(0, field.n_rows - 1.5, 1000)
    xs = rng.uniform(0, field.n_cols - 1.5, 1000)
    return field, ys, xs


@pytest.mark.parametrize("tracer,arguments", [
    (gk.explicit_euler, {"step": 0.05, "max_steps": 100}),
    (gk.flowtrace, {"step": 0.05, "tol": 1e-4, "max_steps": 100,
                    "backward": 1}),
    (gk.flowtrace, {"step": 0.05, "tol": 1e-4, "max_steps": 100,
                    "workers": 2}),
])
def test_trace_blocks_equals_one_call(setup, tracer, arguments):
    field, ys, xs = setup
    dys = da.from_array(ys, chunks=137)
    dxs = da.from_array(xs, chunks=137)
    end_y, end_x = gk.dask_recipes.trace_blocks(tracer, field, dys, dxs,
                                                **arguments)
    end_y, end_x = dask.compute(end_y, end_x, scheduler="threads")
    want = tracer(field, ys.copy(), xs.copy(), **arguments)
    assert np.array_equal(bits(end_y), bits(want[0]))
    assert np.array_equal(bits(end_x), bits(want[1]))
    # The seeds held by Dask are not written.
    assert np.array_equal(dys.compute(), ys)


def test_raster_blocks_equals_one_call(setup):
    field, ys, xs = setup
    arguments = {"step": 0.2, "tol": 1e-4, "max_steps": 60}
    raster = gk.dask_recipes.raster_blocks(
        field, da.from_array(ys, chunks=300), da.from_array(xs, chunks=300),
        **arguments).compute()
    _, _, want = gk.flowtrace_rasterize(field, ys.copy(), xs.copy(),
                                        **arguments)
    assert raster.dtype == np.uint8
    assert np.array_equal(raster, want)
    assert want.any()


def test_trace_blocks_rejects_mismatched_chunks(setup):
    field, ys, xs = setup
    with pytest.raises(ValueError, match="same shape and chunks"):
        gk.dask_recipes.trace_blocks(
            gk.flowtrace, field, da.from_array(ys, chunks=100),
            da.from_array(xs, chunks=200), step=0.1, tol=1e-3, max_steps=1)


# (id, call(field, dask ys, dask xs), exception, message): rejected when
# the graph is built, not later when it is computed.
BAD_RECIPE_CALLS = [
    ("tracer unhashable", lambda f, y, x: gk.dask_recipes.trace_blocks(
        [gk.flowtrace], f, y, x, step=0.1, max_steps=1), TypeError,
     "tracer: expected gridkernels.explicit_euler"),
    ("trace_blocks field None", lambda f, y, x: gk.dask_recipes.trace_blocks(
        gk.flowtrace, None, y, x, step=0.1, tol=1e-3, max_steps=1),
     TypeError, "field: expected a CellField, got NoneType"),
    ("raster_blocks field planes", lambda f, y, x:
     gk.dask_recipes.raster_blocks(f.planes(), y, x, step=0.1, tol=1e-3,
                                   max_steps=1), TypeError,
     "field: expected a CellField, got tuple"),
    ("trace_blocks refuses flowtrace_rasterize", lambda f, y, x:
     gk.dask_recipes.trace_blocks(gk.flowtrace_rasterize, f, y, x, step=0.1,
                                  tol=1e-3, max_steps=1), TypeError,
     "^tracer: trace_blocks does not take flowtrace_rasterize.*raster_blocks"),
    ("trace_blocks unknown keyword", lambda f, y, x:
     gk.dask_recipes.trace_blocks(gk.explicit_euler, f, y, x, step=0.1,
                                  tol=1e-3, max_steps=1), TypeError,
     "^arguments: .*'tol' \\(for explicit_euler\\)"),
    ("trace_blocks keyword missing", lambda f, y, x:
     gk.dask_recipes.trace_blocks(gk.flowtrace, f, y, x, step=0.1,
                                  max_steps=1), TypeError,
     "^arguments: .*'tol'"),
    ("trace_blocks bad value", lambda f, y, x:
     gk.dask_recipes.trace_blocks(gk.flowtrace, f, y, x, step=0.1, tol=1e-3,
                                  max_steps=-1), ValueError,
     "^max_steps: expected an integer from 0"),
    ("raster_blocks bad value", lambda f, y, x:
     gk.dask_recipes.raster_blocks(f, y, x, step="0.1", tol=1e-3,
                                   max_steps=1), TypeError,
     "^step: expected a real number"),
    ("raster_blocks given a raster", lambda f, y, x:
     gk.dask_recipes.raster_blocks(f, y, x, step=0.1, tol=1e-3, max_steps=1,
                                   raster=np.zeros(f.shape, np.uint8)),
     TypeError, "^raster: raster_blocks makes the raster"),
]


@pytest.mark.parametrize("call,exception,message",
                         [c[1:] for c in BAD_RECIPE_CALLS],
                         ids=[c[0] for c in BAD_RECIPE_CALLS])
def test_recipes_reject_bad_arguments_at_once(setup, call, exception,
                                              message):
    field, ys, xs = setup
    with pytest.raises(exception, match=message):
        call(field, da.from_array(ys, chunks=100),
             da.from_array(xs, chunks=100))

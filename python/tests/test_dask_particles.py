"""advect_blocks and pathlines_blocks: particles in blocks over a Dask
cluster of processes, each worker streaming a lazily opened series (a zarr
store, a netCDF file) through the windows itself; the results equal one
local call bit for bit, nothing is left on the cluster, and bad arguments
are refused before anything is sent."""

import threading

import numpy as np
import pytest

import gridkernels as gk
from test_advect import (cell_gyre, cell_seeds, double_gyre, gyre_seeds,
                         same_advection, same_lines)

distributed = pytest.importorskip("distributed")
xr = pytest.importorskip("xarray")
pytest.importorskip("dask.array")


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2,
                                  processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        yield client


def gyre_dataset():
    u, v, t, y, x = double_gyre(n_times=41, t_end=20.0, dtype=np.float32)
    return xr.Dataset({"u": (("time", "lat", "lon"), u),
                       "v": (("lon", "time", "lat"), v.transpose(2, 0, 1))},
                      coords={"time": t, "lat": y, "lon": x})


def zarr_store(folder):
    pytest.importorskip("zarr")
    path = str(folder / "gyre.zarr")
    chunks = {"chunks": (1, 21, 41)}
    gyre_dataset().to_zarr(path, encoding={"u": chunks, "v": {
        "chunks": (41, 1, 21)}})
    return xr.open_zarr(path)


def netcdf_file(folder):
    path = str(folder / "gyre.nc")
    gyre_dataset().to_netcdf(path)
    return xr.open_dataset(path, chunks={"time": 1})


@pytest.mark.parametrize("store", [zarr_store, netcdf_file],
                         ids=["zarr", "netcdf"])
def test_blocks_on_a_cluster_of_processes_equal_one_local_call(
        cluster, tmp_path, store):
    field = gk.Field.from_xarray(store(tmp_path))
    assert not field.in_memory()
    seeds = gyre_seeds(300)
    t0 = np.linspace(0.0, 4.0, 300)  # one start time per particle
    want = gk.advect(field, seeds, t0, 19.5, dt=0.05)
    want_lines = gk.pathlines(field, seeds, 18.0, 1.0, method="rk45",
                              rtol=1e-7)
    for blocks, window in ((3, 4), (7, None)):
        got = gk.dask_recipes.advect_blocks(
            field, seeds, t0, 19.5, dt=0.05, blocks=blocks, window=window,
            client=cluster)
        assert same_advection(got, want), (blocks, window)
        lines = gk.dask_recipes.pathlines_blocks(
            field, seeds, 18.0, 1.0, method="rk45", rtol=1e-7,
            blocks=blocks, window=window, workers=2, client=cluster)
        assert same_lines(lines, want_lines), (blocks, window)
        assert lines.steps.tolist() == want_lines.steps.tolist()
    # Nothing of the calls stays on the cluster: the client holds no
    # future, and the workers let go of every result and of the field
    # (the scheduler tells them soon after, a state waited for).
    assert not cluster.futures
    pause = threading.Event()  # never set: a pause between two looks
    for _ in range(600):  # 30 s: a bound only against a hang
        if not any(cluster.run(lambda dask_worker: len(dask_worker.data))
                   .values()):
            break
        pause.wait(0.05)
    else:
        pytest.fail("the workers still hold data of the calls")


def test_blocks_without_a_client_run_on_the_configured_scheduler():
    u, v, t, y, x = double_gyre(n_times=11, t_end=5.0)
    field = gk.Field(u, v, times=t, coords=(y, x))
    seeds = gyre_seeds(40)
    want = gk.advect(field, seeds, 0.0, 5.0, dt=0.1)
    # More blocks than particles: one per particle.
    assert same_advection(gk.dask_recipes.advect_blocks(
        field, seeds, 0.0, 5.0, dt=0.1, blocks=50), want)
    assert same_advection(gk.dask_recipes.advect_blocks(
        field, seeds[:0], 0.0, 5.0, dt=0.1, blocks=2),
        gk.advect(field, seeds[:0], 0.0, 5.0, dt=0.1))
    lines = gk.dask_recipes.pathlines_blocks(field, seeds, 0.0, 5.0, dt=0.1,
                                             blocks=4)
    assert same_lines(lines, gk.pathlines(field, seeds, 0.0, 5.0, dt=0.1))


def test_blocks_of_a_cell_field_equal_one_local_call(cluster):
    """A CellField goes to the blocks as it was given, locally and on a
    cluster of processes."""
    field, seeds = cell_gyre(), cell_seeds(40)
    want = gk.advect(field, seeds, 0.0, 20.0, method="rk45", max_steps=300)
    for client in (None, cluster):
        assert same_advection(gk.dask_recipes.advect_blocks(
            field, seeds, 0.0, 20.0, method="rk45", max_steps=300, blocks=3,
            client=client), want)
    lines = gk.dask_recipes.pathlines_blocks(field, seeds, 0.0, 20.0,
                                             method="euler", dt=0.25,
                                             blocks=4)
    assert same_lines(lines, gk.pathlines(field, seeds, 0.0, 20.0,
                                          method="euler", dt=0.25))


# (keywords, exception, message): refused before any task is made.
BAD = [
    (dict(progress=True), TypeError, "^progress: not an argument of the "
     "block recipes"),
    (dict(blocks=0), ValueError, "^blocks: expected an integer from 1"),
    (dict(blocks=2.0), TypeError, "^blocks: expected an integer"),
    (dict(dt=None), ValueError, "^dt: method 'rk4' steps at a fixed dt"),
    (dict(t0=-1.0), ValueError, "^t0: -1.0 is not a finite time"),
    (dict(points=np.zeros((3, 3))), ValueError,
     r"^points: expected an \(n, 2\) array"),
    (dict(field="gyre"), TypeError, "^field: expected a gk.Field"),
    (dict(window=1), ValueError, "^window: expected an integer from 2"),
]


@pytest.mark.parametrize("recipe", ["advect_blocks", "pathlines_blocks"])
@pytest.mark.parametrize("change,exception,message", BAD)
def test_bad_arguments_are_refused_before_anything_is_sent(
        monkeypatch, recipe, change, exception, message):
    import dask
    u, v, t, y, x = double_gyre(n_times=6, t_end=5.0)
    a = dict(field=gk.Field(u, v, times=t, coords=(y, x)),
             points=gyre_seeds(5), t0=0.0, t1=2.0, dt=0.1)
    a.update(change)
    sent = []
    monkeypatch.setattr(dask, "compute", lambda *x, **k: sent.append(x))
    with pytest.raises(exception, match=message):
        getattr(gk.dask_recipes, recipe)(**a)
    assert not sent

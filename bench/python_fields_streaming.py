"""A series larger than the window, streamed through gk.advect from a
memory-mapped file, beside the same series held in memory.

The unsteady double gyre (A = 0.1, eps = 0.25, omega = 2 pi / 10) on
[0, 2] x [0, 1], NX x NY nodes, N_TIMES float32 snapshots of u and v
written once to a file, is traced with RK4 (dt 0.05) by 100,000 particles
from t = 0 to the series' end, four ways, each in a child process of its
own so that its peak resident memory is its own:
  memory   the whole series read into numpy arrays first;
  memmap   np.memmap arrays handed to gk.Field (the OS pages them in);
  dask     a dask array of one chunk per snapshot, each read from the
           file when computed, streamed through windows of WINDOW
           snapshots;
  xarray   the same dask arrays in an xarray Dataset with the dimensions
           in another order per variable, through Field.from_xarray.
Repetitions are interleaved; the advection's wall and CPU time (with the
loads it makes; memory's series is loaded before) and the child's peak
RSS (VmHWM). Every run must give the bits of the first.

Usage: PYTHONPATH=<build>/python /usr/bin/python3 bench/python_fields_streaming.py
           [--nx 1024] [--ny 512] [--times 96] [--window 8] [--repetitions 3]
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def write_series(path, nx, ny, n_times):
    """u and v, (time, y, x) float32, snapshot after snapshot into one
    file (u's series, then v's)."""
    t = np.arange(n_times) * 0.1
    y = np.linspace(0.0, 1.0, ny)
    x = np.linspace(0.0, 2.0, nx)
    out = np.memmap(path, dtype=np.float32, mode="w+",
                    shape=(2, n_times, ny, nx))
    yy, xx = np.meshgrid(y, x, indexing="ij")
    for k, tk in enumerate(t):
        s = 0.25 * np.sin(2 * np.pi / 10 * tk)
        f = s * xx**2 + (1 - 2 * s) * xx
        out[0, k] = -np.pi * 0.1 * np.sin(np.pi * f) * np.cos(np.pi * yy)
        out[1, k] = np.pi * 0.1 * np.cos(np.pi * f) * np.sin(np.pi * yy) * \
            (2 * s * xx + 1 - 2 * s)
    out.flush()
    del out
    return t, y, x


PARTICLES = 100000


def file_series(path, component, n_times, ny, nx):
    """One component as a dask array of one chunk per snapshot, each read
    from the file with np.fromfile when it is computed (no mapping, so the
    resident memory is what the windows hold)."""
    import dask
    import dask.array as da
    snapshot = ny * nx * 4

    def read(k):
        offset = (component * n_times + k) * snapshot
        return np.fromfile(path, dtype=np.float32, count=ny * nx,
                           offset=offset).reshape(1, ny, nx)
    return da.concatenate([
        da.from_delayed(dask.delayed(read)(k), (1, ny, nx), np.float32)
        for k in range(n_times)])


def peak_resident_mib():
    """This process's peak resident memory (VmHWM): unlike ru_maxrss it
    belongs to the program's own address space, not to the parent's that
    a fork copied before exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(way, path, nx, ny, n_times, window):
    import gridkernels as gk
    t = np.arange(n_times) * 0.1
    y = np.linspace(0.0, 1.0, ny)
    x = np.linspace(0.0, 2.0, nx)
    series = np.memmap(path, dtype=np.float32, mode="r",
                       shape=(2, n_times, ny, nx))
    if way == "memory":
        u, v = np.array(series[0]), np.array(series[1])
        field = gk.Field(u, v, times=t, coords=(y, x))
    elif way == "memmap":
        field = gk.Field(series[0], series[1], times=t, coords=(y, x))
    else:
        u, v = (file_series(path, c, n_times, ny, nx) for c in (0, 1))
        if way == "dask":
            field = gk.Field(u, v, times=t, coords=(y, x))
        else:
            import xarray as xr
            ds = xr.Dataset({"u": (("time", "lat", "lon"), u),
                             "v": (("time", "lat", "lon"), v)},
                            coords={"time": t, "lat": y, "lon": x})
            ds["u"] = ds["u"].transpose("lon", "time", "lat")
            field = gk.Field.from_xarray(ds)
    rng = np.random.default_rng(1)
    seeds = np.column_stack([rng.uniform(0.05, 0.95, PARTICLES),
                             rng.uniform(0.05, 1.95, PARTICLES)])
    lazy = way in ("dask", "xarray")
    # Timed: the advection, with every load it makes (memory: the series
    # is already loaded; memmap: pages come in as the windows are used).
    start = time.perf_counter()
    cpu = time.process_time()
    end = gk.advect(field, seeds, 0.0, t[-1], method="rk4", dt=0.05,
                    workers=1, window=window if lazy else None)
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    digest = hashlib.sha256(end.positions.tobytes() + end.times.tobytes()
                            ).hexdigest()[:16]
    rss = peak_resident_mib()
    steps = int(np.ceil(t[-1] / 0.05)) * len(seeds)
    print(json.dumps({"wall": wall, "cpu": cpu, "rss_mib": rss,
                      "digest": digest, "steps": steps}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nx", type=int, default=1024)
    parser.add_argument("--ny", type=int, default=512)
    parser.add_argument("--times", type=int, default=96)
    parser.add_argument("--window", type=int, default=8)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--child", nargs=2)
    a = parser.parse_args()
    if a.child:
        child(a.child[0], a.child[1], a.nx, a.ny, a.times, a.window)
        return
    folder = tempfile.mkdtemp(prefix="gk-stream-")
    path = os.path.join(folder, "series.f32")
    try:
        write_series(path, a.nx, a.ny, a.times)
        size = 2 * a.times * a.nx * a.ny * 4 / 2**20
        print(f"series: 2 x {a.times} snapshots of {a.ny} x {a.nx} float32, "
              f"{size:.0f} MiB; window {a.window} snapshots "
              f"({size * a.window / a.times:.0f} MiB) for dask and xarray")
        ways = ("memory", "memmap", "dask", "xarray")
        results = {w: [] for w in ways}
        for _ in range(a.repetitions):
            for way in ways:
                done = subprocess.run(
                    [sys.executable, __file__, "--nx", str(a.nx), "--ny",
                     str(a.ny), "--times", str(a.times), "--window",
                     str(a.window), "--child", way, path],
                    capture_output=True, text=True, check=True)
                results[way].append(json.loads(done.stdout))
        digests = {r["digest"] for rs in results.values() for r in rs}
        print(f"{'way':8} {'wall s':>8} {'cpu s':>8} {'ns/step':>8} "
              f"{'peak RSS MiB':>13}")
        for way in ways:
            best = min(results[way], key=lambda r: r["wall"])
            print(f"{way:8} {best['wall']:8.2f} {best['cpu']:8.2f} "
                  f"{1e9 * best['wall'] / best['steps']:8.1f} "
                  f"{max(r['rss_mib'] for r in results[way]):13.0f}")
        print("same bits in every run:", len(digests) == 1)
    finally:
        os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()

"""A series larger than the window, streamed through gk.advect, beside the
same series held in memory.

The unsteady double gyre (A = 0.1, eps = 0.25, omega = 2 pi / 10) on
[0, 2] x [0, 1], NX x NY nodes, N_TIMES float32 snapshots of u and v every
SPACING time units, is traced with RK4 (dt 0.05) by PARTICLES particles
from t = 0 to the series' end. Every run is a child process of its own, so
that its peak resident memory is its own; repetitions are interleaved;
each reports the advection's wall and CPU time (with every read it makes;
`memory` has its series loaded before), the child's peak RSS (VmHWM) and,
for a streamed run, the time the engine waited for a window (`waited`)
and the time spent reading (`reads`, most of it while the engine ran).
Every run must give the bits of the first.

Two stores:
  --store file  (the default) u and v written once to a raw file, four
      ways, one thread:
        memory   the whole series read into numpy arrays first;
        memmap   np.memmap arrays handed to gk.Field (the OS pages them in);
        dask     a dask array of one chunk per snapshot read with
                 np.fromfile, streamed through windows of --window;
        xarray   the same dask arrays in an xarray Dataset with the
                 dimensions in another order per variable.
  --store zarr  a zarr store (Blosc lz4, zarr's default, or --compressor
      none; chunks of one snapshot of --chunk y x nodes), and the same series
      as a netCDF-4 file with --netcdf; each way on one thread and on all
      cores (--workers), the default window:
        memory   the store read into numpy arrays first (not timed);
        zarr     xr.open_zarr through Field.from_xarray, its files in the
                 page cache (read just before);
        zarr-disk  the same, its files evicted from the page cache first
                 (fsync and posix_fadvise DONTNEED on every file), so that
                 the reads come from the disk (or whatever the machine's
                 disk keeps in its own cache);
        netcdf   xr.open_dataset(chunks={"time": 1}), in the page cache.
      With --subset N the series is too large to hold in memory: `memory`
      and `zarr-subset` (streamed, page cache) take the first N snapshots
      only, `zarr` and `zarr-disk` the whole series, and the ratios
      compare costs per particle-step.

Usage: PYTHONPATH=<build>/python /usr/bin/python3 bench/python_fields_streaming.py
           [--store file|zarr] [--nx 1024] [--ny 512] [--times 96]
           [--spacing 0.1] [--particles 100000] [--window N]
           [--chunk 4096 4096] [--compressor lz4|none] [--netcdf]
           [--workers 1 -1] [--repetitions 3] [--folder DIR]
           [--subset N] [--keep DIR]

--keep DIR writes the stores into DIR (or takes those already there) and
leaves them, so that a large series is written once for several runs.
"""

import argparse
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

STEP = 0.05


def gyre_snapshot(tk, y, x):
    """u and v of the double gyre at time tk on the nodes y, x, float32."""
    yy, xx = np.meshgrid(y, x, indexing="ij")
    s = 0.25 * np.sin(2 * np.pi / 10 * tk)
    f = s * xx**2 + (1 - 2 * s) * xx
    u = -np.pi * 0.1 * np.sin(np.pi * f) * np.cos(np.pi * yy)
    v = np.pi * 0.1 * np.cos(np.pi * f) * np.sin(np.pi * yy) * \
        (2 * s * xx + 1 - 2 * s)
    return u.astype(np.float32), v.astype(np.float32)


def axes(a):
    return (np.arange(a.times) * a.spacing, np.linspace(0.0, 1.0, a.ny),
            np.linspace(0.0, 2.0, a.nx))


# --- the stores ----------------------------------------------------------------

def write_file(path, a):
    """u and v, (time, y, x) float32, snapshot after snapshot into one
    file (u's series, then v's)."""
    t, y, x = axes(a)
    out = np.memmap(path, dtype=np.float32, mode="w+",
                    shape=(2, a.times, a.ny, a.nx))
    for k, tk in enumerate(t):
        out[0, k], out[1, k] = gyre_snapshot(tk, y, x)
    out.flush()
    del out


def write_zarr(path, a):
    """The series as a zarr store of an xarray Dataset (time, y, x), one
    snapshot at a time (the writer never holds more)."""
    import xarray as xr
    import zarr
    t, y, x = axes(a)
    compressor = None if a.compressor == "none" else \
        zarr.storage.default_compressor
    chunks = (1, min(a.chunk[0], a.ny), min(a.chunk[1], a.nx))
    for k, tk in enumerate(t):
        u, v = gyre_snapshot(tk, y, x)
        ds = xr.Dataset({"u": (("time", "y", "x"), u[None]),
                         "v": (("time", "y", "x"), v[None])},
                        coords={"time": t[k:k + 1], "y": y, "x": x})
        if k == 0:
            encoding = {name: {"chunks": chunks, "compressor": compressor}
                        for name in ("u", "v")}
            ds.to_zarr(path, mode="w", encoding=encoding)
        else:
            ds.to_zarr(path, append_dim="time")


def write_netcdf(path, zarr_path):
    """The zarr store's series as one netCDF-4 file, chunked one snapshot
    at a time, uncompressed."""
    import xarray as xr
    with xr.open_zarr(zarr_path) as ds:
        encoding = {name: {"chunksizes": (1,) + ds[name].shape[1:]}
                    for name in ("u", "v")}
        ds.to_netcdf(path, engine="netcdf4", encoding=encoding)


def store_files(path):
    if os.path.isfile(path):
        return [path]
    return [os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs]


def store_bytes(path):
    return sum(os.path.getsize(f) for f in store_files(path))


def evict(path):
    """Drops the store's pages from the page cache."""
    for name in store_files(path):
        fd = os.open(name, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def warm(path):
    """Reads the store's files once, so that they are in the page cache."""
    for name in store_files(path):
        with open(name, "rb") as f:
            while f.read(1 << 24):
                pass


# --- a child: one timed advection ---------------------------------------------

def peak_resident_mib():
    """This process's peak resident memory (VmHWM): unlike ru_maxrss it
    belongs to the program's own address space, not to the parent's that
    a fork copied before exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def file_series(path, component, a):
    """One component as a dask array of one chunk per snapshot, each read
    from the file with np.fromfile when it is computed (no mapping, so the
    resident memory is what the windows hold)."""
    import dask
    import dask.array as da
    count = a.ny * a.nx

    def read(k):
        offset = (component * a.times + k) * count * 4
        return np.fromfile(path, dtype=np.float32, count=count,
                           offset=offset).reshape(1, a.ny, a.nx)
    return da.concatenate([
        da.from_delayed(dask.delayed(read)(k), (1, a.ny, a.nx), np.float32)
        for k in range(a.times)])


def file_field(way, path, a):
    import gridkernels as gk
    t, y, x = axes(a)
    series = np.memmap(path, dtype=np.float32, mode="r",
                       shape=(2, a.times, a.ny, a.nx))
    if way == "memory":
        return gk.Field(np.array(series[0]), np.array(series[1]), times=t,
                        coords=(y, x))
    if way == "memmap":
        return gk.Field(series[0], series[1], times=t, coords=(y, x))
    u, v = (file_series(path, c, a) for c in (0, 1))
    if way == "dask":
        return gk.Field(u, v, times=t, coords=(y, x))
    import xarray as xr
    ds = xr.Dataset({"u": (("time", "lat", "lon"), u),
                     "v": (("time", "lat", "lon"), v)},
                    coords={"time": t, "lat": y, "lon": x})
    ds["u"] = ds["u"].transpose("lon", "time", "lat")
    return gk.Field.from_xarray(ds)


def first_snapshots(ds, a):
    """The dataset, or its first --subset snapshots."""
    return ds if a.subset is None else ds.isel(time=slice(0, a.subset))


def store_field(way, path, a):
    import gridkernels as gk
    import xarray as xr
    if way == "memory":
        with xr.open_zarr(path) as whole:
            ds = first_snapshots(whole, a)
            return gk.Field(ds["u"].values, ds["v"].values,
                            times=ds["time"].values, coords=(
                                ds["y"].values, ds["x"].values))
    if way == "netcdf":
        return gk.Field.from_xarray(xr.open_dataset(path,
                                                    chunks={"time": 1}))
    if way == "zarr-subset":
        return gk.Field.from_xarray(first_snapshots(xr.open_zarr(path), a))
    if way == "zarr-disk":
        evict(path)
    return gk.Field.from_xarray(xr.open_zarr(path))


def resident_mib():
    """This process's resident memory now (VmRSS)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def timed_streaming():
    """Wraps the windows' loads and the series' reads with clocks: the
    time the engine waited for a window, and all the time spent reading;
    and notes the resident memory as each window is handed over (whether
    it stays flat over the windows)."""
    from gridkernels import _streaming
    spent = {"waited": 0.0, "reads": 0.0, "window_rss": []}

    def clocked(function, key):
        def run(*arguments):
            start = time.perf_counter()
            try:
                return function(*arguments)
            finally:
                spent[key] += time.perf_counter() - start
                if key == "waited":
                    spent["window_rss"].append(resident_mib())
        return run
    _streaming.Windows.load = clocked(_streaming.Windows.load, "waited")
    _streaming.Series._read = clocked(_streaming.Series._read, "reads")
    return spent


def child(way, path, workers, a):
    import gridkernels as gk
    field = store_field(way, path, a) if a.store == "zarr" else \
        file_field(way, path, a)
    spent = timed_streaming()
    rng = np.random.default_rng(1)
    seeds = np.column_stack([rng.uniform(0.05, 0.95, a.particles),
                             rng.uniform(0.05, 1.95, a.particles)])
    window = None if way in ("memory", "memmap") else a.window
    if window is None and a.store == "file":
        window = 8
    t_end = float(field.times[-1])
    start = time.perf_counter()
    cpu = time.process_time()
    end = gk.advect(field, seeds, 0.0, t_end, method="rk4", dt=STEP,
                    workers=workers, window=window)
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    digest = hashlib.sha256(end.positions.tobytes() + end.times.tobytes()
                            ).hexdigest()[:16]
    steps = int(np.ceil(t_end / STEP)) * len(seeds)
    print(json.dumps({"wall": wall, "cpu": cpu, "rss_mib": peak_resident_mib(),
                      "digest": digest, "steps": steps, **spent}))


# --- the parent ------------------------------------------------------------------

def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", choices=("file", "zarr"), default="file")
    parser.add_argument("--nx", type=int, default=1024)
    parser.add_argument("--ny", type=int, default=512)
    parser.add_argument("--times", type=int, default=96)
    parser.add_argument("--spacing", type=float, default=0.1)
    parser.add_argument("--particles", type=int, default=100000)
    parser.add_argument("--window", type=int, default=None)
    parser.add_argument("--chunk", type=int, nargs=2, default=(4096, 4096))
    parser.add_argument("--compressor", choices=("lz4", "none"),
                        default="lz4")
    parser.add_argument("--netcdf", action="store_true")
    parser.add_argument("--workers", type=int, nargs="+", default=None)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--folder", default=None)
    parser.add_argument("--subset", type=int, default=None)
    parser.add_argument("--keep", default=None)
    parser.add_argument("--child", nargs=3)
    return parser.parse_args()


def passed_on(a):
    """The parent's options, for its children."""
    out = ["--store", a.store, "--nx", str(a.nx), "--ny", str(a.ny),
           "--times", str(a.times), "--spacing", str(a.spacing),
           "--particles", str(a.particles),
           "--chunk", *map(str, a.chunk), "--compressor", a.compressor]
    out += [] if a.subset is None else ["--subset", str(a.subset)]
    return out + ([] if a.window is None else ["--window", str(a.window)])


def main():
    a = arguments()
    if a.child:
        way, path, workers = a.child
        child(way, path, int(workers), a)
        return
    folder = a.keep or tempfile.mkdtemp(prefix="gk-stream-", dir=a.folder)
    os.makedirs(folder, exist_ok=True)
    try:
        runs = prepared_runs(a, folder)
        results = {r: [] for r in runs}
        for _ in range(a.repetitions):
            for (way, workers), path in runs.items():
                if way in ("zarr", "zarr-subset", "netcdf"):
                    warm(path)
                done = subprocess.run(
                    [sys.executable, __file__, *passed_on(a), "--child", way,
                     path, str(workers)],
                    capture_output=True, text=True)
                if done.returncode != 0:
                    sys.exit(f"{way}, workers {workers}:\n{done.stderr}")
                results[(way, workers)].append(json.loads(done.stdout))
        report(results, a)
    finally:
        if a.keep is None:
            shutil.rmtree(folder)


def prepared_runs(a, folder):
    """{(way, workers): store path}, the stores written."""
    size = 2 * a.times * a.nx * a.ny * 4 / 2**20
    if a.store == "file":
        path = os.path.join(folder, "series.f32")
        write_file(path, a)
        print(f"series: 2 x {a.times} snapshots of {a.ny} x {a.nx} float32, "
              f"{size:.0f} MiB; window {a.window or 8} snapshots for dask "
              "and xarray")
        return {(w, n): path for n in (a.workers or [1])
                for w in ("memory", "memmap", "dask", "xarray")}
    path = os.path.join(folder, "series.zarr")
    if not os.path.exists(path):
        write_zarr(path, a)
    print(f"series: 2 x {a.times} snapshots of {a.ny} x {a.nx} float32, "
          f"{size:.0f} MiB in memory, {store_bytes(path) / 2**20:.0f} MiB "
          f"as zarr ({a.compressor}, chunks 1 x {min(a.chunk[0], a.ny)} x "
          f"{min(a.chunk[1], a.nx)}); {a.particles} particles, a snapshot "
          f"every {a.spacing:g}, RK4 dt {STEP}")
    runs = {}
    for workers in a.workers or [1, -1]:
        ways = ("memory", "zarr", "zarr-disk") if a.subset is None else \
            ("memory", "zarr-subset", "zarr", "zarr-disk")
        for way in ways:
            runs[(way, workers)] = path
        if a.netcdf:
            nc = os.path.join(folder, "series.nc")
            if not os.path.exists(nc):
                write_netcdf(nc, path)
            runs[("netcdf", workers)] = nc
    return runs


def report(results, a):
    """Per way: the median (and best) wall and CPU seconds, ns per
    particle-step of the median (wall, and CPU), the median of its per-step
    ratios to the memory run of the same repetition and thread count (pairs
    taken in turn, so that a machine whose speed drifts keeps the ratio
    meaningful), the median time waited and read, the largest peak RSS, and
    the resident memory as the windows were handed over (the smallest and
    largest after the first window, over every run, and how many windows
    a run took; in brackets the largest in the first and in the second
    half of the windows, equal when the memory stays flat)."""
    print("| way | workers | snapshots | wall s | CPU s | ns/step wall | "
          "ns/step CPU | x memory (wall) | x memory (CPU) | waited s | "
          "reads s | peak RSS MiB | RSS over windows MiB (first / second half) "
          "| windows |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (way, workers), runs in results.items():
        memory = results.get(("memory", workers), runs)

        def median(key, rs=runs):
            return float(np.median([r[key] for r in rs]))

        def ratio(key):
            return float(np.median([(r[key] / r["steps"]) /
                                    (m[key] / m["steps"])
                                    for r, m in zip(runs, memory)]))
        best = min(runs, key=lambda r: r["wall"])
        later = [r["window_rss"][1:] for r in runs]
        halves = [(max(w[:len(w) // 2]), max(w[len(w) // 2:]))
                  for w in later if len(w) >= 2]
        flat = "-" if not halves else (
            f"{min(min(w) for w in later):.0f}-"
            f"{max(max(w) for w in later):.0f} "
            f"({max(h[0] for h in halves):.0f} / "
            f"{max(h[1] for h in halves):.0f})")
        subset = a.subset is not None and way in ("memory", "zarr-subset")
        print(f"| {way} | {workers} | {a.subset if subset else a.times} | "
              f"{median('wall'):.2f} ({best['wall']:.2f}) | "
              f"{median('cpu'):.2f} ({min(r['cpu'] for r in runs):.2f}) | "
              f"{1e9 * median('wall') / runs[0]['steps']:.1f} | "
              f"{1e9 * median('cpu') / runs[0]['steps']:.1f} | "
              f"{ratio('wall'):.2f} | {ratio('cpu'):.2f} | "
              f"{median('waited'):.2f} | {median('reads'):.2f} | "
              f"{max(r['rss_mib'] for r in runs):.0f} | {flat} | "
              f"{len(runs[0]['window_rss'])} |")
    # Runs over the same snapshots must agree bit for bit, whatever their
    # way and thread count.
    for name, group in (("the first snapshots", ("memory", "zarr-subset")),
                        ("the whole series", ("zarr", "zarr-disk",
                                              "netcdf", "memmap", "dask",
                                              "xarray"))):
        if a.subset is None:
            group = group + ("memory",) if name != "the first snapshots" \
                else ()
        digests = {r["digest"] for (way, _), rs in results.items()
                   if way in group for r in rs}
        if digests:
            print(f"same bits in every run over {name}:", len(digests) == 1)


if __name__ == "__main__":
    main()

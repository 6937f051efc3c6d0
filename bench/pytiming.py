"""Shared by the Python benchmark scripts: the double gyre they trace,
and runs timed in turn (interleaved), with their Markdown table."""

import time

import numpy as np


def gyre_nodes(n_rows, n_cols, amplitude):
    """Node velocities (u, v) of a double gyre filling the grid, the
    demo's field."""
    y, x = np.indices((n_rows, n_cols), dtype=np.float64)
    f = 2.0 * x / (n_cols - 1)
    g = y / (n_rows - 1)
    u = -np.pi * amplitude * np.sin(np.pi * f) * np.cos(np.pi * g)
    v = np.pi * amplitude * np.cos(np.pi * f) * np.sin(np.pi * g)
    return u, v


def interleaved(runs, repetitions, prepare=lambda: None,
                release=lambda prepared: None):
    """Each of runs {name: f(prepared)} once per round, `repetitions`
    rounds; prepare() makes f's argument outside the timed region.
    Returns ({name: [(wall, cpu), ...]}, {name: last result})."""
    samples = {name: [] for name in runs}
    last = {}
    for _ in range(repetitions):
        for name, run in runs.items():
            prepared = prepare()
            wall, cpu = time.perf_counter(), time.process_time()
            last[name] = run(prepared)
            samples[name].append((time.perf_counter() - wall,
                                  time.process_time() - cpu))
            release(prepared)
    return samples, last


def print_table(samples, notes=None, digits=1):
    """One row per run: wall and CPU milliseconds, median (best), and the
    run's note when notes has one."""
    notes = notes or {}
    extra = " what it shows |" if notes else ""
    print("| run | wall | CPU |" + extra)
    print("|---|---|---|" + ("---|" if notes else ""))
    for name, times in samples.items():
        wall = np.array([t[0] for t in times]) * 1e3
        cpu = np.array([t[1] for t in times]) * 1e3
        note = f" {notes.get(name, '')} |" if notes else ""
        print(f"| {name} | {np.median(wall):.{digits}f} "
              f"({wall.min():.{digits}f}) | {np.median(cpu):.{digits}f} "
              f"({cpu.min():.{digits}f}) |" + note)

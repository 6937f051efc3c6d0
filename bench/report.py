#!/usr/bin/python3
"""Turns the JSON output of gridkernels_bench into Markdown tables.

Usage: report.py RESULTS.json

Each workload is timed as NAME/library and NAME/reference. Times are the
median CPU time per call over the repetitions; the spread is
(max - min) / median of the repetitions.
"""

import json
import re
import statistics
import sys

# Speed-up the library should reach over the transcription, per workload.
TARGETS = {
    "BM_W1_flowtrace": 3.0,
    "BM_W2_flowtrace_rasterize": 3.0,
    "BM_W3_explicit_euler": 2.5,
    "BM_W4_extract_mask": 3.0,
    "BM_W5_extract_mask_er": 3.0,
}
QUEUE_TARGET_BYTES = 8.0

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def machine_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def si(value):
    for factor, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if abs(value) >= factor:
            return f"{value / factor:.1f}{suffix}"
    return f"{value:.0f} "


class Runs:
    """The repetitions of one benchmark."""

    def __init__(self):
        self.entries = []

    def add(self, entry):
        self.entries.append(entry)

    def times_ms(self):
        return [e["cpu_time"] * TO_MS[e.get("time_unit", "ns")] for e in self.entries]

    def median_ms(self):
        return statistics.median(self.times_ms())

    def best_ms(self):
        return min(self.times_ms())

    def spread(self):
        t = self.times_ms()
        m = statistics.median(t)
        return (max(t) - min(t)) / m if m > 0 else 0.0

    def counter(self, name):
        values = [e[name] for e in self.entries if name in e]
        return statistics.median(values) if values else None

    def label(self):
        return self.entries[0].get("label", "")


def base_name(name):
    """A run name without the suffixes of its timing options."""
    for suffix in ("/real_time", "/process_time"):
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    return name


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    order = []
    for entry in data.get("benchmarks", []):
        if entry.get("run_type", "iteration") != "iteration":
            continue
        if entry.get("error_occurred"):
            continue
        name = base_name(entry.get("run_name", entry["name"]))
        if name not in runs:
            runs[name] = Runs()
            order.append(name)
        runs[name].add(entry)
    return data.get("context", {}), runs, order


def pairs(runs, order):
    seen = []
    for name in order:
        base, _, impl = name.rpartition("/")
        if impl in ("library", "reference") and base not in seen:
            seen.append(base)
    # Interleaved runs come in random order: list the workloads by name.
    for base in sorted(seen):
        yield base, runs.get(base + "/library"), runs.get(base + "/reference")


def ms(value):
    digits = 0 if value >= 100 else (1 if value >= 10 else (2 if value >= 1 else 3))
    return f"{value:.{digits}f}"


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def throughput(runs):
    for key, unit in (("iterations/s", "iter/s"), ("pixels/s", "px/s")):
        value = runs.counter(key)
        if value is not None:
            return f"{si(value)}{unit}"
    return ""


SCALING_TARGET = 12.0


def scaling_rows(runs):
    """The thread-scaling rows, as {workload: {threads: Runs}}."""
    table = {}
    for name, r in runs.items():
        m = re.match(r"^(BM_\w+_threads)/threads:(\d+)", name)
        if m:
            table.setdefault(m.group(1), {})[int(m.group(2))] = r
    return table


def wall_times_ms(r):
    return [e["real_time"] * TO_MS[e.get("time_unit", "ns")] for e in r.entries]


def print_scaling(runs, num_cpus):
    table = scaling_rows(runs)
    if not table:
        return
    print()
    print("Threads (ft_trace): wall time per call, median of the repetitions, best "
          "in brackets; CPU time of all threads; speed-up of the wall-time medians "
          "over the same entry point on one thread.")
    print()
    print("| workload | threads | wall ms | CPU ms | CPU / wall | speed-up | target | bit-exact |")
    print("|---|---:|---:|---:|---:|---:|---|---|")
    for base in sorted(table):
        rows = table[base]
        one = wall_ms(rows[1]) if 1 in rows else None
        for n in sorted(rows):
            r = rows[n]
            wall = wall_ms(r)
            cpu = r.median_ms()
            speedup = ratio(one, wall) if one else float("nan")
            target = "-"
            if n == max(rows) and n >= num_cpus:
                target = f"≥ {SCALING_TARGET:g}x " + ("met" if speedup >= SCALING_TARGET else "**not met**")
            exact = r.counter("bitexact")
            exact_text = "yes" if exact == 1 else ("**no**" if exact is not None else "?")
            print(f"| {base[3:]} | {n} | {ms(wall)} ({ms(min(wall_times_ms(r)))}) | {ms(cpu)} "
                  f"| {ratio(cpu, wall):.1f} | {speedup:.2f}x | {target} | {exact_text} |")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    context, runs, order = load(argv[1])
    if not runs:
        print("no benchmark results in " + argv[1], file=sys.stderr)
        return 1

    reps = max(len(r.entries) for r in runs.values())
    print(f"Machine: {machine_model()}, {context.get('num_cpus', '?')} CPUs; "
          f"run {context.get('date', '?')}; {reps} repetition(s) per benchmark; "
          "CPU time per call: median of the repetitions, best in brackets; "
          "speed-up of the medians, of the bests in brackets.")
    print()
    print("| workload | size | reference ms | library ms | speed-up | target | "
          "library throughput | reference throughput | spread lib / ref | bit-exact | "
          "allocs per call lib / ref |")
    print("|---|---|---:|---:|---:|---|---:|---:|---:|---|---:|")
    for base, lib, ref in pairs(runs, order):
        if lib is None or ref is None:
            continue
        speedup = ratio(ref.median_ms(), lib.median_ms())
        best_speedup = ratio(ref.best_ms(), lib.best_ms())
        target = TARGETS.get(base)
        if target is None:
            target_text = "-"
        else:
            target_text = f"≥ {target:g}x " + ("met" if speedup >= target else "**not met**")
        exact = lib.counter("bitexact")
        exact_text = "yes" if exact == 1 else ("**no**" if exact is not None else "?")
        print(f"| {base[3:] if base.startswith('BM_') else base} | {lib.label()} "
              f"| {ms(ref.median_ms())} ({ms(ref.best_ms())}) "
              f"| {ms(lib.median_ms())} ({ms(lib.best_ms())}) "
              f"| {speedup:.2f}x ({best_speedup:.2f}x) "
              f"| {target_text} | {throughput(lib)} | {throughput(ref)} "
              f"| {100 * lib.spread():.1f}% / {100 * ref.spread():.1f}% | {exact_text} "
              f"| {lib.counter('allocs'):.0f} / {ref.counter('allocs'):.0f} |")

    print_scaling(runs, context.get("num_cpus", 0))

    memory = [(b, l, r) for b, l, r in pairs(runs, order)
              if l is not None and r is not None
              and l.counter("queue_peak_candidates") is not None]
    if memory:
        print()
        print("Region-growing queue: peak live bytes allocated during one call, per "
              "queued candidate at the peak (peak candidates as counted by the "
              "transcription's single queue).")
        print()
        print("| workload | peak candidates | library peak bytes | library bytes/candidate "
              "| reference peak bytes | reference bytes/candidate | target |")
        print("|---|---:|---:|---:|---:|---:|---|")
        for base, lib, ref in memory:
            per = lib.counter("bytes_per_candidate")
            verdict = "met" if per <= QUEUE_TARGET_BYTES else "**not met**"
            print(f"| {base[3:] if base.startswith('BM_') else base} "
                  f"| {lib.counter('queue_peak_candidates'):.0f} "
                  f"| {lib.counter('queue_peak_bytes'):.0f} | {per:.2f} "
                  f"| {ref.counter('queue_peak_bytes'):.0f} "
                  f"| {ref.counter('bytes_per_candidate'):.2f} "
                  f"| ≤ {QUEUE_TARGET_BYTES:g} B {verdict} |")
    print_variants(runs, order)
    return 0


def wall_ms(runs):
    return statistics.median(wall_times_ms(runs))


def print_variants(runs, order):
    """Rows other than NAME/library and NAME/reference and the tracers'
    scaling rows (region growing on the implicit grid, thread counts): time, beside the workload's library
    and transcription rows when the run has them."""
    scaling = {f"{b}/threads:{n}" for b, rows in scaling_rows(runs).items() for n in rows}
    variants = [n for n in order if n.rpartition("/")[2] not in ("library", "reference")
                and "/" in n and n not in scaling]
    if not variants:
        return
    print()
    print("Variants: CPU time of the whole process (all threads) and wall time per "
          "call, medians; speed-ups over the same workload's transcription and "
          "library (table) rows, by CPU time, and by wall time in brackets.")
    print()
    print("| workload | variant | size | CPU ms | wall ms | vs reference | vs library | "
          "throughput | ns per examined pixel | peak bytes | bit-exact |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for name in sorted(variants):
        base, _, variant = name.rpartition("/")
        v = runs[name]
        cells = []
        for other in ("reference", "library"):
            o = runs.get(base + "/" + other)
            cells.append(f"{ratio(o.median_ms(), v.median_ms()):.2f}x "
                         f"({ratio(wall_ms(o), wall_ms(v)):.2f}x)" if o else "-")
        examined = v.counter("examined")
        per_pixel = f"{1e6 * wall_ms(v) / examined:.1f}" if examined else "-"
        peak = v.counter("peak_bytes")
        exact = v.counter("bitexact")
        exact_text = "yes" if exact == 1 else ("**no**" if exact is not None else "-")
        print(f"| {base[3:] if base.startswith('BM_') else base} | {variant} | {v.label()} "
              f"| {ms(v.median_ms())} | {ms(wall_ms(v))} | {cells[0]} | {cells[1]} "
              f"| {throughput(v)} | {per_pixel} | {si(peak) + 'B' if peak is not None else '-'} "
              f"| {exact_text} |")


if __name__ == "__main__":
    sys.exit(main(sys.argv))

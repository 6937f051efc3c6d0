"""Prints the medians of bench/compare_libs.sh's runs, A beside B.

Usage: compare_libs.py RESULTS_DIR LIB_DIR_A LIB_DIR_B
RESULTS_DIR holds A.<round>.json / .txt and B.<round>.json / .txt: Google
Benchmark's JSON of gridkernels_bench and bench_advect's lines.
"""
import glob
import json
import re
import statistics
import sys

LINE = re.compile(r"^(\S+)\s+(\S+)\s+(\S+)\s+threads\s+(\d+):\s+(flow map\s+)?([\d.]+) ns wall,\s+"
                  r"([\d.]+) ns cpu per (particle-step|particle)")


def figures(folder, tag):
    """{workload: ([wall...], [cpu...], unit)} over the rounds of one side."""
    got = {}
    for path in sorted(glob.glob(f"{folder}/{tag}.*.json")):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            name = b["name"].replace("/process_time/real_time", "")
            w, c, _ = got.setdefault(name, ([], [], b["time_unit"] + " per call"))
            w.append(b["real_time"])
            c.append(b["cpu_time"])
    for path in sorted(glob.glob(f"{folder}/{tag}.*.txt")):
        for line in open(path):
            m = LINE.match(line)
            if not m:
                continue
            call = "ft_flow_map" if m.group(5) else "ft_advect"
            name = f"{call} {m.group(1)} {m.group(2)} threads:{m.group(4)}"
            w, c, _ = got.setdefault(name, ([], [], "ns per " + m.group(8)))
            w.append(float(m.group(6)))
            c.append(float(m.group(7)))
    return got


def main():
    folder, lib_a, lib_b = sys.argv[1:4]
    a, b = figures(folder, "A"), figures(folder, "B")
    print(f"A: {lib_a}\nB: {lib_b}\n")
    print("| workload | unit | A wall | B wall | A/B wall | A cpu | B cpu | A/B cpu |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for name in a:
        if name not in b:
            continue
        wa, ca, unit = a[name]
        wb, cb, _ = b[name]
        ma, mb = statistics.median(wa), statistics.median(wb)
        na, nb = statistics.median(ca), statistics.median(cb)
        print(f"| {name} | {unit} | {ma:.4g} | {mb:.4g} | {ma / mb:.3f} | {na:.4g} | {nb:.4g} |"
              f" {na / nb:.3f} |")


if __name__ == "__main__":
    main()

"""Model data against the planar grid, side by side: bench_advect's globe2d
variants (a sphere with periodic longitude, u and v in m/s; its node
values as C-grid faces, flat or on the sphere; its flat twin on a warped
curvilinear grid, with node values or C-grid faces) and plane2d (the same nodes on flat uniform axes, no model) run in
turn, pair by pair, for each thread count; per particle-step the median
wall and CPU time of each and the median of the pairs' ratios.

Usage: python3 bench/model_data.py BUILD_DIR [--pairs N] [--threads 1,2,4]
                                   [--method rk4] [--variants sphere,cgrid]
Variants: sphere (default), cgrid (flat C-grid), sphere-cgrid (C-grid on
the sphere, periodic longitude), curvi (flat curvilinear), curvi-cgrid
(flat curvilinear with C-grid faces along the grid lines).
"""

import argparse
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"([\d.]+) ns wall,\s+([\d.]+) ns cpu per particle-step")

VARIANTS = {
    "sphere": [],
    "cgrid": ["--planar", "--cgrid"],
    "sphere-cgrid": ["--cgrid"],
    "curvi": ["--curvilinear"],
    "curvi-cgrid": ["--curvilinear", "--cgrid"],
}


def run(binary, threads, method, flags):
    args = [binary, "--case", "globe2d", "--threads", str(threads),
            "--method", method, "--repeat", "3"] + flags
    out = subprocess.run(args, check=True, capture_output=True,
                         text=True).stdout
    wall, cpu = LINE.search(out).groups()
    return float(wall), float(cpu)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--pairs", type=int, default=7)
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--method", default="rk4")
    p.add_argument("--variants", default="sphere")
    a = p.parse_args()
    binary = f"{a.build}/bench/bench_advect"
    for variant in a.variants.split(","):
        flags = VARIANTS[variant]
        print(f"{variant}: {' '.join(flags) or '(globe2d)'} against --planar")
        print(f"{'threads':>7} {'model wall':>12} {'cpu':>7} "
              f"{'planar wall':>12} {'cpu':>7} {'ratio wall':>11} "
              f"{'ratio cpu':>10}   (ns per particle-step, medians of "
              f"{a.pairs} pairs, {a.method})")
        for threads in map(int, a.threads.split(",")):
            model, plane = [], []
            for _ in range(a.pairs):
                model.append(run(binary, threads, a.method, flags))
                plane.append(run(binary, threads, a.method, ["--planar"]))
            med = statistics.median
            ratio_wall = med(s[0] / q[0] for s, q in zip(model, plane))
            ratio_cpu = med(s[1] / q[1] for s, q in zip(model, plane))
            print(f"{threads:>7} {med(s[0] for s in model):>12.2f} "
                  f"{med(s[1] for s in model):>7.2f} "
                  f"{med(q[0] for q in plane):>12.2f} "
                  f"{med(q[1] for q in plane):>7.2f} {ratio_wall:>11.3f} "
                  f"{ratio_cpu:>10.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

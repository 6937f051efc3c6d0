"""Model data against the planar grid, side by side: one of bench_advect's
model cases and plane2d (the same nodes on flat uniform axes, no model) run
in turn, pair by pair, for each thread count; per particle-step the median
wall and CPU time of each and the median of the pairs' ratios. The models:
  sphere           globe2d: a sphere with periodic longitude, u, v in m/s
  curvilinear      curvi2d: plane2d's values on a curvilinear copy of its
                   grid (rows warped, the whole turned), as components
                   along the grid lines
  curvilinear-xy   the same, components along x and y
  cgrid            plane2d's values as C-grid faces (NEMO's convention):
                   the staggering alone
  sphere-cgrid     globe2d's values as C-grid faces on the sphere
  curvilinear-cgrid  curvi2d's values as C-grid faces along the grid lines
  sphere-nodes2d   globe2d with its nodes as 2-D curvilinear arrays
                   (longitude periodic on them)
  all-three        the same with C-grid faces: sphere with periodic
                   longitude, curvilinear, C-grid

Usage: python3 bench/model_data.py BUILD_DIR [--pairs N] [--threads 1,2,4]
                                   [--method rk4] [--model sphere]
"""

import argparse
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"([\d.]+) ns wall,\s+([\d.]+) ns cpu per particle-step")


MODELS = {"sphere": [], "curvilinear": ["--curvilinear"],
          "curvilinear-xy": ["--curvilinear", "--axes-frame"],
          "cgrid": ["--planar", "--cgrid"], "sphere-cgrid": ["--cgrid"],
          "curvilinear-cgrid": ["--curvilinear", "--cgrid"],
          "sphere-nodes2d": ["--nodes2d"], "all-three": ["--nodes2d", "--cgrid"]}


def run(binary, threads, method, planar, model):
    args = [binary, "--case", "globe2d", "--threads", str(threads),
            "--method", method, "--repeat", "3"]
    args += ["--planar"] if planar else MODELS[model]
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
    p.add_argument("--model", default="sphere", choices=sorted(MODELS))
    a = p.parse_args()
    binary = f"{a.build}/bench/bench_advect"
    print(f"{'threads':>7} {'model wall':>12} {'cpu':>7} {'planar wall':>12} "
          f"{'cpu':>7} {'ratio wall':>11} {'ratio cpu':>10}   (ns per "
          f"particle-step, medians of {a.pairs} pairs, {a.method}, "
          f"{a.model})")
    for threads in map(int, a.threads.split(",")):
        sphere, plane = [], []
        for _ in range(a.pairs):
            sphere.append(run(binary, threads, a.method, False, a.model))
            plane.append(run(binary, threads, a.method, True, a.model))
        med = statistics.median
        ratio_wall = med(s[0] / q[0] for s, q in zip(sphere, plane))
        ratio_cpu = med(s[1] / q[1] for s, q in zip(sphere, plane))
        print(f"{threads:>7} {med(s[0] for s in sphere):>12.2f} "
              f"{med(s[1] for s in sphere):>7.2f} "
              f"{med(q[0] for q in plane):>12.2f} "
              f"{med(q[1] for q in plane):>7.2f} {ratio_wall:>11.3f} "
              f"{ratio_cpu:>10.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The table of a side-by-side run of two builds.

side_by_side_table.py <figures>: <figures> holds lines <figure>|<build>|<seconds>
(build "before" or "after"); prints, per figure in the order first seen, the
median of each build, the ratio after / before (above 1 is slower) and every
run's time.
"""
import statistics, sys

taken = {}
for line in open(sys.argv[1]):
    figure, build, seconds = line.strip().split("|")
    taken.setdefault(figure, {}).setdefault(build, []).append(float(seconds))
print(f"{'figure':36s} {'before':>12s} {'after':>12s}  ratio   every run, before / after")
for figure, builds in taken.items():
    b, a = builds.get("before", []), builds.get("after", [])
    if not b or not a:
        print(f"{figure:36s} missing ({len(b)} before, {len(a)} after)")
        continue
    mb, ma = statistics.median(b), statistics.median(a)
    runs = " ".join(f"{x:.3g}" for x in b) + " / " + " ".join(f"{x:.3g}" for x in a)
    print(f"{figure:36s} {mb:10.4g} s {ma:10.4g} s  {ma / mb:5.2f}   {runs}")

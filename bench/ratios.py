#!/usr/bin/env python3
"""Prints Google Benchmark cases beside their anchors, with the ratios.

ratios.py <benchmark JSON> <case>=<anchor label>=<anchor seconds> ...

<benchmark JSON> is the output of a benchmark program run with
--benchmark_format=json (or --benchmark_out); each <case> names a benchmark
by its full name or by the name before the first "/" (every case of that
name is printed). Cases that ran with an error are printed as such; cases
given no anchor are not printed.
"""
import json
import sys

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1]) as f:
        benchmarks = json.load(f)["benchmarks"]
    for spec in sys.argv[2:]:
        name, label, seconds = spec.split("=", 2)
        anchor = float(seconds)
        for b in benchmarks:
            if b.get("run_type") == "aggregate" or name not in (b["name"], b["name"].split("/")[0]):
                continue
            if b.get("error_occurred"):
                print(f"  {b['name']:42s} error: {b.get('error_message', '')}")
                continue
            took = b["real_time"] * SCALE[b["time_unit"]]
            print(f"  {b['name']:42s} {took:8.3f} s   {label:36s} {anchor:8.3f} s   ratio {took / anchor:5.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""wyk.production.list round trips through the provider's line protocol over
1,000 stored production lines, beside task.list round trips in the same run
(the journal holding no task), each reported as milliseconds per round trip
(median of ROUNDS)."""
import copy
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
source = os.environ.get("QOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
provider = os.path.join(build, "bin", "qor_wyk_provider")
if not os.path.exists(provider):
    print(f"wyk_production_list: {provider} not built; skipped")
    sys.exit(0)

LINES = 1000
ROUNDS = 30


def seed(folder):
    with open(os.path.join(source, "tests/fixtures/production-docs/run-full.json")) as f:
        template = json.load(f)
    runs = os.path.join(folder, "wyk-production", "runs")
    os.makedirs(runs)
    for i in range(LINES):
        run = copy.deepcopy(template)
        run["runId"] = f"line-{i:04d}"
        run["projectRoot"] = os.path.join(folder, "wyk-production", "projects", run["runId"])
        with open(os.path.join(runs, run["runId"] + ".json"), "w") as f:
            json.dump(run, f, indent=2)


def round_trips(p, method, kind, params):
    times = []
    for n in range(ROUNDS):
        fid = f"{method}-{n}"
        frame = {"frameVersion": "0.1", "frameId": fid, "kind": "request",
                 "payload": {"contractVersion": "0.1", "requestId": fid, "correlationId": fid,
                             "method": method, "kind": kind, "params": params}}
        t0 = time.perf_counter()
        p.stdin.write((json.dumps(frame) + "\n").encode())
        p.stdin.flush()
        while True:
            line = p.stdout.readline()
            if not line:
                raise SystemExit(f"provider ended during {method}")
            if f'"frameId":"{fid}","kind":"response"'.encode() in line:
                if b'"ok":true' not in line:
                    raise SystemExit(f"{method} failed: {line[:300]!r}")
                break
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as folder:
        seed(folder)
        env = {"PATH": os.environ.get("PATH", ""), "QOR_PROVIDER_DATA": os.path.join(folder, "data"),
               "QOR_WAREHOUSE_ROOT": os.path.join(folder, "warehouse"),
               "QOR_UNITY_EDITORS_ROOT": os.path.join(folder, "editors")}
        p = subprocess.Popen([provider, "--database", os.path.join(folder, "journal", "tasks.db")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            lines = round_trips(p, "wyk.production.list", "query", {"schemaVersion": "0.1"})
            tasks = round_trips(p, "task.list", "query", {})
        finally:
            p.stdin.close()
            p.wait(timeout=30)
    print(f"wyk.production.list over {LINES} lines: {lines:.2f} ms per round trip (median of {ROUNDS})")
    print(f"task.list: {tasks:.2f} ms per round trip (median of {ROUNDS})")


main()

#!/usr/bin/env python3
"""Driver of bench/project_fingerprint.sh: project_fingerprint.py <work> <build> [<before>]

<work>/project is the project, <work>/source a small material source for
production.requestPlan. Every figure is printed beside its anchor, measured
in the same run, with the ratio figure / anchor; with <before> (a folder of
programs built from an earlier commit) each figure is also given for those.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from provider_wire import frame, response, send  # noqa: E402

work, build = sys.argv[1], sys.argv[2]
before = sys.argv[3] if len(sys.argv) > 3 else ""
project = os.path.join(work, "project")
cores = len(os.sched_getaffinity(0))
threads = min(4, cores)  # as the fingerprint's own pool
scopes = "Assets Packages ProjectSettings"
with open("/proc/cpuinfo") as f:
    sha_ni = " sha_ni" in f.read()


def wall(command, runs=3):
    """The best wall time of `runs` runs of a shell command in the project."""
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(command, shell=True, check=True, cwd=project)
        took = time.perf_counter() - t0
        best = took if best is None else min(best, took)
    return best


def bench_figures(program):
    """Seconds of each fingerprint benchmark of qor_bench_project_tree."""
    out = subprocess.run([program, "--benchmark_filter=Fingerprint", "--benchmark_format=json"], check=True,
                         capture_output=True, text=True, env=dict(os.environ, QOR_BENCH_PROJECT=project)).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"{program}: {b['name']}: {b.get('error_message')}")
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        figures[b["name"].split("/")[0]] = b["real_time"] * scale
    return figures


def request_plan_hold(provider, tag):
    """production.requestPlan twice, each followed at once by a request that
    any route answers at once: the time until that second reply is how long
    the route held the provider's loop."""
    data = os.path.join(work, "provider-" + tag)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": data, "QOR_PROVIDER_DATA": data + "/data",
           "QOR_UNITY_EDITOR": "/bin/false"}
    p = subprocess.Popen([provider, "--database", data + "/tasks.db"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    send(p, frame("i", "production.startInspection",
                  {"sourceFolder": work + "/source", "projectRoot": project,
                   "artifactOutputRoot": work + "/artifacts-" + tag, "projectId": "bench"}).replace(
        b'"params"', b'"commandId":"insp-' + tag.encode() + b'","params"'))
    reply = json.loads(response(p, "i"))["payload"]
    assert reply["ok"], reply
    inspection = reply["value"]["inspectionId"]
    holds = []
    for n in (1, 2):
        plan = frame(f"p{n}", "production.requestPlan", {"inspectionId": inspection, "mode": "direct_unity_package"})
        plan = plan.replace(b'"params"', f'"commandId":"plan-{tag}-{n}","params"'.encode())
        t0 = time.perf_counter()
        send(p, plan + frame(f"h{n}", "bench.noSuchMethod"))
        response(p, f"h{n}")
        holds.append(time.perf_counter() - t0)
    p.stdin.close()
    p.wait()
    return holds


def row(label, figure, anchor_label, anchor):
    print(f"  {label:34s} {figure:8.3f} s   {anchor_label:44s} {anchor:8.3f} s   ratio {figure / anchor:5.2f}")


listed = subprocess.run(f"find {scopes} -type f | wc -l", shell=True, cwd=project, capture_output=True, text=True)
size = subprocess.run(f"du -sb {scopes} | awk '{{s+=$1}} END {{print s}}'", shell=True, cwd=project,
                      capture_output=True, text=True)
print(f"project: {listed.stdout.strip()} files, {int(size.stdout) / 1e9:.2f} GB on {work};"
      f" {cores} cores usable, SHA-NI {'present' if sha_ni else 'absent'}, fingerprint threads {threads}")

programs = [("before", before)] if before else []
programs.append(("after", os.path.join(build, "bench")))
figures = {tag: bench_figures(os.path.join(folder, "qor_bench_project_tree")) for tag, folder in programs}
providers = [("before", os.path.join(before, "qor_wyk_provider"))] if before else []
providers.append(("after", os.path.join(build, "bin", "qor_wyk_provider")))
holds = {tag: request_plan_hold(program, tag) for tag, program in providers}

subprocess.run("sync", shell=True)
find_printf = wall(f"find {scopes} -type f -printf '%s %T@ %p\\n' > /dev/null")
openssl_one = wall(f"find {scopes} -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null")
per_process = max(1, int(listed.stdout) // (threads * 16))
openssl_n = wall(f"find {scopes} -type f -print0 | xargs -0 -P {threads} -n {per_process} openssl dgst -sha256 > /dev/null")

for tag, got in figures.items():
    print(f"{tag}:")
    row("fingerprint v1", got["BM_FingerprintV1"], "openssl dgst -sha256, 1 process", openssl_one)
    row("fingerprint v2, no cache", got["BM_FingerprintV2Cold"], f"openssl dgst -sha256, {threads} processes", openssl_n)
    row("fingerprint v2, full cache", got["BM_FingerprintV2Warm"], "find -printf", find_printf)
    if "BM_FingerprintV1Remembered" in got:
        row("fingerprint v1, remembered", got["BM_FingerprintV1Remembered"], "find -printf", find_printf)
    first, again = holds[tag]
    row("requestPlan loop hold, first", first, "openssl dgst -sha256, 1 process", openssl_one)
    row("requestPlan loop hold, unchanged", again, "find -printf", find_printf)
    # wyk.production.revisionPlan reads the project through version 2 with a
    # full cache: twice before, once now.
    passes = 2 if tag == "before" else 1
    row(f"revisionPlan work ({passes} x v2 full)", passes * got["BM_FingerprintV2Warm"], "find -printf", find_printf)

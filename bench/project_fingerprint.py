#!/usr/bin/env python3
"""Driver of bench/project_fingerprint.sh: project_fingerprint.py <work> <build> [<before>]

<work>/project is the project, <work>/source a small material source for
production.requestPlan. Every figure is printed beside its anchor, measured
in the same run, with the ratio figure / anchor; with <before> (a folder of
programs built from an earlier commit) each figure is also given for those.
The cold rows start every pass with the project's file bytes out of the page
cache (posix_fadvise on every file; QOR_BENCH_EVICT=drop drops the page,
inode and directory caches of the whole machine instead, which needs root).
The production line that wyk.production.revisionPlan reviews is this
checkout's tests/fixtures/production-docs/run-full.json over the project.
"""
import copy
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
source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
evict_mode = os.environ.get("QOR_BENCH_EVICT", "") or "pages"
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


def evict():
    """The project's file bytes out of the page cache (see the module's text)."""
    subprocess.run("sync", shell=True, check=True)
    if evict_mode == "drop":
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return
    for folder, _, names in os.walk(project):
        for name in names:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            except OSError:
                continue
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)


def cold_wall(command, runs=2):
    """The best wall time of `runs` runs of a command, each started cold."""
    best = None
    for _ in range(runs):
        evict()
        t0 = time.perf_counter()
        subprocess.run(command, shell=True, check=True, cwd=project)
        took = time.perf_counter() - t0
        best = took if best is None else min(best, took)
    return best


def bench_figures(program, cold=False):
    """Seconds of each fingerprint benchmark of qor_bench_project_tree (the
    version 2 ones only, each pass started cold, when `cold`)."""
    env = dict(os.environ, QOR_BENCH_PROJECT=project)
    env["QOR_BENCH_EVICT"] = evict_mode if cold else ""
    out = subprocess.run([program, "--benchmark_filter=" + ("FingerprintV2" if cold else "Fingerprint"),
                          "--benchmark_format=json"], check=True, capture_output=True, text=True, env=env).stdout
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


def revision_plan_hold(provider, tag):
    """wyk.production.revisionPlan of a stored line over the project, twice
    (the first after the fingerprint cache was removed, the second unchanged),
    each followed at once by a request any route answers at once: the time
    until that second reply is how long the route held the provider's loop.
    A line's project lives in the provider's own folder: the project is moved
    there for the run and back after it."""
    data = os.path.join(work, "line-provider-" + tag)
    runs = os.path.join(data, "wyk-production", "runs")
    os.makedirs(runs, exist_ok=True)
    os.makedirs(os.path.join(data, "warehouse"), exist_ok=True)
    with open(os.path.join(source_dir, "tests/fixtures/production-docs/run-full.json")) as f:
        line = json.load(f)
    line_project = os.path.join(data, "wyk-production", "projects", line["runId"])
    os.makedirs(os.path.dirname(line_project), exist_ok=True)
    os.rename(project, line_project)
    try:
        return line_holds(provider, data, line, line_project)
    finally:
        os.rename(line_project, project)


def line_holds(provider, data, line, line_project):
    """The two holds of revision_plan_hold, the project at `line_project`."""
    runs = os.path.join(data, "wyk-production", "runs")
    line["projectRoot"] = line_project
    line["phase"] = "succeeded"
    revision = copy.deepcopy(line["revisions"][0])
    revision["state"]["sources"] = []
    revision["state"]["faceTrackingManual"] = False
    line["revisions"] = [revision]
    with open(os.path.join(runs, line["runId"] + ".json"), "w") as f:
        json.dump(line, f, indent=2)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": data, "QOR_PROVIDER_DATA": data + "/data",
           "QOR_WAREHOUSE_ROOT": data + "/warehouse", "QOR_UNITY_EDITORS_ROOT": data + "/editors",
           "QOR_UNITY_EDITOR": "/bin/false"}
    p = subprocess.Popen([provider, "--database", data + "/tasks.db"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    cache = os.path.join(line_project, ".qor", "fingerprint-cache.json")
    if os.path.exists(cache):
        os.remove(cache)
    holds = []
    for n in (1, 2):
        fid = f"r{n}"
        payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c-" + fid,
                   "method": "wyk.production.revisionPlan", "kind": "query",
                   "params": {"schemaVersion": "0.1", "runId": line["runId"], "revisionId": revision["id"]}}
        plan = (json.dumps({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload},
                           separators=(",", ":")) + "\n").encode()
        t0 = time.perf_counter()
        send(p, plan + frame(f"q{n}", "bench.noSuchMethod"))
        reply = json.loads(response(p, fid))["payload"]
        response(p, f"q{n}")
        holds.append(time.perf_counter() - t0)
        assert reply.get("ok"), reply
    p.stdin.close()
    p.wait()
    return holds


def row(label, figure, anchor_label, anchor):
    print(f"  {label:34s} {figure:8.3f} s   {anchor_label:44s} {anchor:8.3f} s   ratio {figure / anchor:5.2f}")


listed = subprocess.run(f"find {scopes} -type f | wc -l", shell=True, cwd=project, capture_output=True, text=True)
size = subprocess.run(f"du -sb {scopes} | awk '{{s+=$1}} END {{printf \"%.0f\", s}}'", shell=True, cwd=project,
                      capture_output=True, text=True)
print(f"project: {listed.stdout.strip()} files, {int(size.stdout) / 1e9:.2f} GB on {work};"
      f" {cores} cores usable, SHA-NI {'present' if sha_ni else 'absent'}, fingerprint threads {threads}")

programs = [("before", before)] if before else []
programs.append(("after", os.path.join(build, "bench")))
figures = {tag: bench_figures(os.path.join(folder, "qor_bench_project_tree")) for tag, folder in programs}
cold = {tag: bench_figures(os.path.join(folder, "qor_bench_project_tree"), cold=True) for tag, folder in programs}
providers = [("before", os.path.join(before, "qor_wyk_provider"))] if before else []
providers.append(("after", os.path.join(build, "bin", "qor_wyk_provider")))
holds = {tag: request_plan_hold(program, tag) for tag, program in providers}
revision_holds = {tag: revision_plan_hold(program, tag) for tag, program in providers}

subprocess.run("sync", shell=True)
find_printf = wall(f"find {scopes} -type f -printf '%s %T@ %p\\n' > /dev/null")
openssl_one = wall(f"find {scopes} -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null")
per_process = max(1, int(listed.stdout) // (threads * 16))
openssl_n = wall(f"find {scopes} -type f -print0 | xargs -0 -P {threads} -n {per_process} openssl dgst -sha256 > /dev/null")
openssl_n_cold = cold_wall(f"find {scopes} -type f -print0 | xargs -0 -P {threads} -n {per_process} openssl dgst -sha256 > /dev/null")
find_printf_cold = cold_wall(f"find {scopes} -type f -printf '%s %T@ %p\\n' > /dev/null")
print(f"load: {open('/proc/loadavg').read().strip()}; cold passes: {evict_mode}")

for tag, got in figures.items():
    print(f"{tag}:")
    row("fingerprint v1", got["BM_FingerprintV1"], "openssl dgst -sha256, 1 process", openssl_one)
    row("fingerprint v2, no cache", got["BM_FingerprintV2Cold"], f"openssl dgst -sha256, {threads} processes", openssl_n)
    row("fingerprint v2, full cache", got["BM_FingerprintV2Warm"], "find -printf", find_printf)
    row("fingerprint v2, no cache, cold", cold[tag]["BM_FingerprintV2Cold"],
        f"openssl dgst -sha256, {threads} processes, cold", openssl_n_cold)
    row("fingerprint v2, full cache, cold", cold[tag]["BM_FingerprintV2Warm"], "find -printf, cold", find_printf_cold)
    if "BM_FingerprintV1Remembered" in got:
        row("fingerprint v1, remembered", got["BM_FingerprintV1Remembered"], "find -printf", find_printf)
    first, again = holds[tag]
    row("requestPlan loop hold, first", first, "openssl dgst -sha256, 1 process", openssl_one)
    row("requestPlan loop hold, unchanged", again, "find -printf", find_printf)
    first, again = revision_holds[tag]
    row("revisionPlan loop hold, no cache", first, f"openssl dgst -sha256, {threads} processes", openssl_n)
    row("revisionPlan loop hold, full cache", again, "find -printf", find_printf)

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
QOR_BENCH_PAUSES gives the pauses of the inspection-then-plan sessions
(default "0 5 15" seconds); QOR_BENCH_ROWS=sessions measures only those.
"""
import copy
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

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


def session_holds(provider, tag, pause, cold, again=False):
    """The session a user has: production.startInspection of a source with its
    project, `pause` seconds, then production.requestPlan, followed at once by
    a request that any route answers at once: the time until that second
    reply is how long the plan request held the provider's loop. With `cold`
    the caches are emptied before the provider starts; with `again` the plan
    is asked for a second time, the project unchanged. Every session has a
    fresh provider folder and command ids of its own, so a kept work folder
    can be measured again. Returns the holds and the plan's projectFingerprint."""
    data = os.path.join(work, "provider-" + tag)
    shutil.rmtree(data, ignore_errors=True)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": data, "QOR_PROVIDER_DATA": data + "/data",
           "QOR_UNITY_EDITOR": "/bin/false"}
    if cold:
        evict()
    p = subprocess.Popen([provider, "--database", data + "/tasks.db"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    run = uuid.uuid4().hex[:12]

    def command(fid, method, params):
        return frame(fid, method, params).replace(b'"params"', f'"commandId":"{fid}-{run}","params"'.encode())

    send(p, command("i", "production.startInspection",
                    {"sourceFolder": work + "/source", "projectRoot": project,
                     "artifactOutputRoot": work + "/artifacts-" + tag, "projectId": "bench"}))
    reply = json.loads(response(p, "i"))["payload"]
    assert reply["ok"], reply
    inspection = reply["value"]["inspectionId"]
    time.sleep(pause)
    holds, plan_id = [], None
    for n in (1, 2) if again else (1,):
        t0 = time.perf_counter()
        send(p, command(f"p{n}", "production.requestPlan", {"inspectionId": inspection, "mode": "direct_unity_package"})
             + frame(f"h{n}", "bench.noSuchMethod"))
        plan = json.loads(response(p, f"p{n}"))["payload"]
        response(p, f"h{n}")
        holds.append(time.perf_counter() - t0)
        assert plan["ok"], plan
        plan_id = plan["value"]["planId"]
    send(p, frame("g", "production.getPlan", {"planId": plan_id}))
    document = json.loads(response(p, "g"))["payload"]
    assert document["ok"], document
    p.stdin.close()
    p.wait()
    return holds, document["value"]["plan"]["projectFingerprint"]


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

pauses = [float(x) for x in os.environ.get("QOR_BENCH_PAUSES", "0 5 15").split()]
only_sessions = os.environ.get("QOR_BENCH_ROWS", "") == "sessions"
providers = [("before", os.path.join(before, "qor_wyk_provider"))] if before else []
providers.append(("after", os.path.join(build, "bin", "qor_wyk_provider")))

# The sessions, each program in turn at every pause, so both see the same machine.
sessions = {}
for cold in (False, True):
    for pause in pauses:
        for tag, program in providers:
            sessions[(tag, cold, pause)] = session_holds(program, tag, pause, cold, again=not cold and pause == 0)
print(f"load: {open('/proc/loadavg').read().strip()}; cold sessions: {evict_mode}")
texts = {text for _, text in sessions.values()}
print(f"projectFingerprint: {' '.join(sorted(texts))} ({'identical in every session' if len(texts) == 1 else 'DIFFERS'})")
for tag, _ in providers:
    print(f"{tag}: requestPlan loop hold after startInspection and a pause")
    for cold in (False, True):
        for pause in pauses:
            holds, _ = sessions[(tag, cold, pause)]
            extra = f"   unchanged, asked again {holds[1]:7.3f} s" if len(holds) > 1 else ""
            print(f"  {'cold' if cold else 'warm'}, pause {pause:4.0f} s {holds[0]:24.3f} s{extra}")
if only_sessions:
    sys.exit(0)

programs = [("before", before)] if before else []
programs.append(("after", os.path.join(build, "bench")))
figures = {tag: bench_figures(os.path.join(folder, "qor_bench_project_tree")) for tag, folder in programs}
cold = {tag: bench_figures(os.path.join(folder, "qor_bench_project_tree"), cold=True) for tag, folder in programs}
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
    first, again = sessions[(tag, False, pauses[0])][0][:2] if pauses[0] == 0 else (None, None)
    if first is not None:
        row("requestPlan loop hold, first", first, "openssl dgst -sha256, 1 process", openssl_one)
        row("requestPlan loop hold, unchanged", again, "find -printf", find_printf)
    first, again = revision_holds[tag]
    row("revisionPlan loop hold, no cache", first, f"openssl dgst -sha256, {threads} processes", openssl_n)
    row("revisionPlan loop hold, full cache", again, "find -printf", find_printf)

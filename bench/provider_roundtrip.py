#!/usr/bin/env python3
"""Provider latency over its line protocol, each figure beside its anchor in
the same run:
- start to handshake reply of both provider programs, in a new and in an
  existing data folder, with the shared libraries the provider maps, the
  page faults of a whole run (median) and (with strace) the fdatasync calls
  of a first start; the anchor is `cat`
  started by the same harness and echoing its first line;
- task.list round trips per second over one pipe with 20 tasks, beside the
  same harness against `cat` echoing each line (QOR_BENCH_PAIRS alternating
  runs of each, 7 by default; the medians and the range of the ratios);
- the provider's own CPU time per task.list with 0, 20 and 100 tasks listed
  (all its threads, from /proc/<pid>/task/*/schedstat).
QOR_BASELINE_BUILD_DIR names a second build whose start rows and task.list
runs are measured in the same run, each beside this build's."""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
provider = os.path.join(build, "bin", "qor_wyk_provider")
orchestrator = os.path.join(build, "bin", "qor_orchestrator_provider")
rounds = int(os.environ.get("QOR_BENCH_ROUNDS", "2000"))
if not os.path.exists(provider):
    print(f"provider_roundtrip: {provider} not built; skipped")
    sys.exit(0)


def start(data, program=provider, prefix=()):
    env = {"PATH": os.environ.get("PATH", "")}
    if os.path.basename(program) == "qor_wyk_provider":
        env["QOR_PROVIDER_DATA"] = data
    return subprocess.Popen([*prefix, program, "--database", os.path.join(data, "tasks.db")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def send(p, data):
    p.stdin.write(data)
    p.stdin.flush()


def frame(fid, kind, payload=None):
    f = {"frameVersion": "0.1", "frameId": fid, "kind": kind}
    if payload is not None:
        f["payload"] = payload
    return (json.dumps(f, separators=(",", ":")) + "\n").encode()


def read_response(p, frame_id):
    """Reads lines up to the response to `frame_id`, passing over event frames."""
    marker = f'"frameId":"{frame_id}","kind":"response"'.encode()
    while marker not in p.stdout.readline():
        pass


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def shared_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return len({line.split()[-1] for line in maps if ".so" in line.split()[-1]})


def end_and_count_faults(p):
    """Closes the provider's input, waits for it to end and returns the page
    faults of its whole run (start, reply, end): on a virtual machine each
    costs several microseconds, so the count explains much of a start."""
    p.stdin.close()
    p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_minflt + usage.ru_majflt


def handshake_latency(program=provider, runs=20, existing=False):
    times = []
    faults = []
    libraries = 0
    with tempfile.TemporaryDirectory() as kept:
        if existing:  # a data folder made by one earlier start
            p = start(kept, program)
            send(p, frame("h", "handshake"))
            read_response(p, "h")
            p.communicate()
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as fresh:
                data = kept if existing else fresh
                t0 = time.perf_counter()
                p = start(data, program)
                send(p, frame("h", "handshake"))
                read_response(p, "h")
                times.append(time.perf_counter() - t0)
                libraries = shared_libraries(p.pid)
                faults.append(end_and_count_faults(p))
    return median(times), libraries, median(faults)


def echo_start_latency(runs=20):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        send(p, b"h\n")
        p.stdout.readline()
        times.append(time.perf_counter() - t0)
        p.communicate()
    return median(times)


def first_start_syncs(program=provider):
    """fdatasync and fsync calls of one start in a new folder, counted by strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.TemporaryDirectory() as data:
        log = os.path.join(data, "strace.log")
        p = start(os.path.join(data, "d"), program,
                  prefix=("strace", "-f", "-qq", "-e", "trace=fdatasync,fsync", "-o", log))
        send(p, frame("h", "handshake"))
        read_response(p, "h")
        p.communicate()
        with open(log) as f:
            return sum(1 for line in f if "sync(" in line)


def provider_cpu_seconds(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def list_round_trips(tasks, n=rounds, program=provider):
    """task.list round trips per second and the provider's CPU per request."""
    with tempfile.TemporaryDirectory() as data:
        p = start(data, program)
        for i in range(tasks):
            send(p, frame(f"d{i}", "request", {"contractVersion": "0.1", "requestId": f"d{i}",
                                                 "correlationId": "c", "method": "task.startDemo",
                                                 "commandId": f"cmd-{i}"}))
            read_response(p, f"d{i}")
        req = frame("l", "request", {"contractVersion": "0.1", "requestId": "l", "correlationId": "c",
                                     "method": "task.list"})
        for _ in range(20):  # the demo tasks reach their resting state
            send(p, req)
            read_response(p, "l")
        cpu0 = provider_cpu_seconds(p.pid)
        t0 = time.perf_counter()
        for _ in range(n):
            send(p, req)
            read_response(p, "l")
        elapsed = time.perf_counter() - t0
        cpu = provider_cpu_seconds(p.pid) - cpu0
        p.communicate()
        return n / elapsed, cpu / n


def echo_round_trips(n=rounds):
    """The same harness against `cat`: one line out, the same line back."""
    p = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = frame("l", "response", {"contractVersion": "0.1", "requestId": "l"})
    t0 = time.perf_counter()
    for _ in range(n):
        send(p, line)
        read_response(p, "l")
    elapsed = time.perf_counter() - t0
    p.communicate()
    return n / elapsed


# QOR_BASELINE_BUILD_DIR: another build (an earlier commit's, say) whose
# start rows are measured in the same run, each right after this build's.
baseline = os.environ.get("QOR_BASELINE_BUILD_DIR")
builds = [("", build)] + ([(f" [baseline {baseline}]", baseline)] if baseline else [])
echo_start = echo_start_latency()
for name in ("qor_wyk_provider", "qor_orchestrator_provider"):
    for label, folder in builds:
        program = os.path.join(folder, "bin", name)
        if not os.path.exists(program):
            continue
        new, libraries, new_faults = handshake_latency(program)
        existing, _, existing_faults = handshake_latency(program, existing=True)
        print(f"start to handshake reply (median of 20), {name}{label}: new folder {new * 1000:.1f} ms, "
              f"existing folder {existing * 1000:.1f} ms, {libraries} shared libraries, "
              f"page faults per run {new_faults} new / {existing_faults} existing "
              f"| anchor: cat start to first echo {echo_start * 1000:.1f} ms")
for label, folder in builds:
    syncs = first_start_syncs(os.path.join(folder, "bin", "qor_wyk_provider"))
    if syncs is not None:
        print(f"first start in a new folder, qor_wyk_provider{label}: {syncs} fsync/fdatasync calls")
# The rate of one pipe swings by tens of percent from one run to the next on
# a shared machine, anchor included, so provider and echo runs alternate and
# each ratio is taken against the echo run right beside it.
# With a baseline its runs alternate with this build's too, each beside the
# same echo run.
pairs = int(os.environ.get("QOR_BENCH_PAIRS", "7"))
listed = [(label, os.path.join(folder, "bin", "qor_wyk_provider")) for label, folder in builds]
rates = {label: [] for label, _ in listed}
ratios = {label: [] for label, _ in listed}
cpus = {label: [] for label, _ in listed}
echoes = []
for _ in range(pairs):
    echo = echo_round_trips()
    echoes.append(echo)
    for label, program in listed:
        rate, cpu20 = list_round_trips(20, program=program)
        rates[label].append(rate)
        ratios[label].append(rate / echo)
        cpus[label].append(cpu20)
for label, program in listed:
    r = ratios[label]
    print(f"task.list round trips over one pipe (20 tasks){label}, median of {pairs} alternating runs: "
          f"{median(rates[label]):.0f} /s | anchor: cat echo {median(echoes):.0f} /s "
          f"({median(r) * 100:.0f}% of it; runs {min(r) * 100:.0f}-{max(r) * 100:.0f}%)")
for label, program in listed:
    cpu20 = median(cpus[label])
    _, cpu0 = list_round_trips(0, program=program)
    _, cpu100 = list_round_trips(100, program=program)
    print(f"provider CPU per task.list{label}, 0 / 20 / 100 tasks: "
          f"{cpu0 * 1e6:.0f} / {cpu20 * 1e6:.0f} / {cpu100 * 1e6:.0f} us")

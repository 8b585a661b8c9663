#!/usr/bin/env python3
"""How soon a task's events reach the client, through qor_wyk_provider.

1. Latency: one provider per build stays up; QOR_BENCH_ROUNDS rounds
   (default 24) each import a new folder of one 1 KB file
   (library.importFolders) into every build in turn, after a pause of 0 to
   143 ms (the same pauses for every build), and time, from the request, its
   response and the task's task.completed event. Medians, lowest and highest
   per build.
2. A burst: a fresh provider per build imports one folder of
   QOR_BENCH_BURST_FILES files of 1 KB (default 2000), whose progress comes
   as a burst of event frames; QOR_BENCH_BURST_ROUNDS rounds (default 3)
   alternate the builds. Per build: the event frames of the task, the CPU
   of the provider's main thread (the host loop) and of the whole process
   from its start to its exit, and the medians; with QOR_BENCH_STRACE=1 one
   more run per build under strace counts the write system calls on
   standard output (strace slows the run; its times are not used).

QOR_BENCH_BEFORE names an earlier build tree, timed in the same rounds
(left out when unset)."""
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
before = os.environ.get("QOR_BENCH_BEFORE", "")
work = os.path.abspath(os.environ["QOR_BENCH_TMP"])
rounds = int(os.environ.get("QOR_BENCH_ROUNDS", "24"))
burst_files = int(os.environ.get("QOR_BENCH_BURST_FILES", "2000"))
burst_rounds = int(os.environ.get("QOR_BENCH_BURST_ROUNDS", "3"))
use_strace = os.environ.get("QOR_BENCH_STRACE", "") == "1"


def provider_of(tree):
    return os.path.join(tree, "bin", "qor_wyk_provider")


if not os.path.exists(provider_of(build)):
    print(f"event_latency: {provider_of(build)} not built; skipped")
    sys.exit(0)
columns = []
if before:
    if not os.path.exists(provider_of(before)):
        raise SystemExit(f"event_latency: {provider_of(before)} not found")
    columns.append(("before", provider_of(before)))
columns.append(("this build", provider_of(build)))


def frame(fid, params):
    payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c-" + fid,
               "method": "library.importFolders", "kind": "command", "commandId": "cmd-" + fid, "params": params}
    return (json.dumps({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload},
                       separators=(",", ":")) + "\n").encode()


def import_params(folder):
    return {"schemaVersion": "0.1", "sourceFolders": [folder]}


class Provider:
    def __init__(self, program, home, prefix=()):
        os.makedirs(home)
        self.err = open(os.path.join(work, "provider.err"), "ab")
        env = {"PATH": os.environ.get("PATH", ""), "QOR_PROVIDER_DATA": os.path.join(home, "data"),
               "QOR_WAREHOUSE_ROOT": os.path.join(home, "warehouse")}
        self.p = subprocess.Popen([*prefix, program, "--database", os.path.join(home, "tasks.db")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=env)
        # A first request that the provider answers at once, so that its
        # start is not timed.
        self.send(frame("w", import_params("relative")))
        self.until(b'"frameId":"w","kind":"response"')

    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def until(self, needle):
        for line in self.p.stdout:
            if needle in line:
                return line
        self.ended()

    def ended(self):
        self.p.wait()
        with open(os.path.join(work, "provider.err"), "rb") as f:
            told = f.read().decode(errors="replace")[-2000:]
        raise SystemExit(f"event_latency: provider output ended (exit status {self.p.returncode}):\n{told}")

    def run_import(self, fid, folder):
        """Seconds from the request to its response and to the task's
        task.completed event, and the task's event frames."""
        start = time.monotonic()
        self.send(frame(fid, import_params(folder)))
        task = answered = None
        events = 0
        for line in self.p.stdout:
            if task is None and f'"frameId":"{fid}","kind":"response"'.encode() in line:
                answered = time.monotonic() - start
                value = json.loads(line)["payload"]
                if not value.get("ok"):
                    raise SystemExit(f"event_latency: refused: {line!r}")
                task = value["value"]["taskId"].encode()
            elif task and b'"kind":"event"' in line and task in line:
                events += 1
                if b'"task.completed"' in line:
                    done = time.monotonic() - start
                    if b'"state":"succeeded"' not in line:
                        raise SystemExit(f"event_latency: import did not succeed: {line[:400]!r}")
                    return answered, done, events
        self.ended()

    def main_thread_cpu(self):
        with open(f"/proc/{self.p.pid}/task/{self.p.pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9

    def finish(self):
        """The process's CPU seconds, every thread, from start to exit."""
        self.p.stdin.close()
        _, status, usage = os.wait4(self.p.pid, 0)
        self.p.returncode = os.waitstatus_to_exitcode(status)
        if self.p.returncode != 0:
            raise SystemExit(f"event_latency: provider exited with {self.p.returncode}")
        return usage.ru_utime + usage.ru_stime


def one_file_folder(path, seed):
    os.makedirs(path)
    with open(os.path.join(path, "one.bin"), "wb") as f:
        f.write(seed.to_bytes(8, "little") + os.urandom(1016))


def ms(values):
    return f"median {statistics.median(values) * 1e3:7.1f} ms  lowest {min(values) * 1e3:7.1f}  highest {max(values) * 1e3:7.1f}"


print(f"latency: {rounds} imports of a one-file folder per build; {os.cpu_count()} cores, "
      f"load {os.getloadavg()[0]:.2f}", flush=True)
pauses = random.Random(132).choices(range(0, 144), k=rounds)
providers = {name: Provider(program, os.path.join(work, f"latency-{i}")) for i, (name, program) in enumerate(columns)}
answered = {name: [] for name, _ in columns}
completed = {name: [] for name, _ in columns}
for r in range(rounds):
    order = columns[r % len(columns):] + columns[:r % len(columns)]
    for name, _ in order:
        folder = os.path.join(work, "sources", f"r{r}-{len(answered[name])}-{name.replace(' ', '-')}")
        one_file_folder(folder, r)
        time.sleep(pauses[r] / 1e3)
        a, c, _ = providers[name].run_import(f"i{r}", folder)
        answered[name].append(a)
        completed[name].append(c)
for name, _ in columns:
    providers[name].finish()
    print(f"  {name:10s} response       {ms(answered[name])}", flush=True)
    print(f"  {name:10s} task.completed {ms(completed[name])}   runs: "
          + " ".join(f"{s * 1e3:.1f}" for s in completed[name]), flush=True)
shutil.rmtree(os.path.join(work, "sources"))
for i in range(len(columns)):
    shutil.rmtree(os.path.join(work, f"latency-{i}"))

burst = os.path.join(work, "burst")
os.makedirs(burst)
block = os.urandom(1024)
for i in range(burst_files):
    d = os.path.join(burst, f"d{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.meta"), "wb") as f:
        f.write(i.to_bytes(4, "little") + block[4:])
print(f"burst: one import of {burst_files} files of 1 KB per run, {burst_rounds} rounds", flush=True)
taken = {name: {"events": [], "main": [], "process": [], "seconds": []} for name, _ in columns}
for r in range(burst_rounds):
    order = columns[r % len(columns):] + columns[:r % len(columns)]
    for name, program in order:
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        p = Provider(program, home)
        main_before = p.main_thread_cpu()
        _, seconds, events = p.run_import("b", burst)
        main = p.main_thread_cpu() - main_before
        process = p.finish()
        for key, v in (("events", events), ("main", main), ("process", process), ("seconds", seconds)):
            taken[name][key].append(v)
for name, _ in columns:
    t = taken[name]
    print(f"  {name:10s} events {statistics.median(t['events']):6.0f}   host loop CPU median "
          f"{statistics.median(t['main']) * 1e3:7.1f} ms (runs {' '.join(f'{v * 1e3:.1f}' for v in t['main'])})   "
          f"process CPU median {statistics.median(t['process']) * 1e3:7.1f} ms "
          f"(runs {' '.join(f'{v * 1e3:.1f}' for v in t['process'])})   "
          f"to task.completed {statistics.median(t['seconds']):6.3f} s", flush=True)
if use_strace:
    for name, program in columns:
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        trace = os.path.join(work, "writes.trace")
        p = Provider(program, home, ("strace", "-f", "-qq", "-e", "trace=write,writev,read,poll,ppoll",
                                     "-e", "signal=none", "-o", trace))
        _, _, events = p.run_import("b", burst)
        p.p.stdin.close()
        p.p.wait()
        with open(trace) as f:
            calls = [line for line in f if re.search(r"\b(writev?|read|p?poll)\(", line)]
        os.remove(trace)
        writes = sum(1 for line in calls if re.search(r"\bwritev?\(1,", line))
        polls = sum(1 for line in calls if re.search(r"\bp?poll\(", line))
        small = sum(1 for line in calls if re.search(r"\b(read|write)\(\d+, .*, 8\) += 8$", line))
        print(f"  {name:10s} under strace, the whole run: {events} events of the task, {writes} writes on "
              f"standard output, {polls} polls, {small} reads and writes of 8 bytes (event counters)",
              flush=True)
shutil.rmtree(os.path.join(work, "home"), ignore_errors=True)
shutil.rmtree(burst)

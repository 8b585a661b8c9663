#!/usr/bin/env python3
"""A user's folder taken into the warehouse (library.importFolders through
qor_wyk_provider, from the request to the task's completed event) beside
`cp -a` of the same folder followed by `sync`, in one run on the same files:
- 50,000 files of 1 KB (QOR_BENCH_TINY_FILES, QOR_BENCH_TINY_BYTES) in 50
  folders (QOR_BENCH_TINY_FOLDERS), as an asset folder's ".meta" files are;
- 5,000 files of 50 KB (QOR_BENCH_SMALL_FILES, QOR_BENCH_SMALL_BYTES);
- 20,000 files of about 1 GB in all (QOR_BENCH_MIXED_FILES, QOR_BENCH_MIXED_MB):
  16 files of 1/32 of the total each (32 MiB for 1 GB), the rest spread from
  1 KB to about 53 KB.
Each fixture is made in the work folder when its rows start and removed once
they end. QOR_BENCH_ROWS names the fixtures to run ("tiny,small,mixed", the
default, in that order). QOR_BENCH_ROUNDS rounds (default 3) take every column once, in an
order that turns each round; the median of each column is printed with every
run and the ratio to `cp -a` + sync. QOR_BENCH_BEFORE names an earlier build
tree whose provider is timed in the same rounds (left out when unset).
Before each timed run the previous run's output is removed and `sync` runs
(untimed), so no run pays for another's write-back; the source folder stays
in the page cache for all of them. Beside each median wall time stands the
median processor time (user and system) of the programs a run started, a
figure less swayed than the wall time by other work on a shared machine."""
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
before = os.environ.get("QOR_BENCH_BEFORE", "")
work = os.environ["QOR_BENCH_TMP"]
rounds = int(os.environ.get("QOR_BENCH_ROUNDS", "3"))


def provider_of(tree):
    return os.path.join(tree, "bin", "qor_wyk_provider")


if not os.path.exists(provider_of(build)):
    print(f"warehouse_import: {provider_of(build)} not built; skipped")
    sys.exit(0)
columns = [("cp -a + sync", None)]
if before:
    if not os.path.exists(provider_of(before)):
        raise SystemExit(f"warehouse_import: {provider_of(before)} not found")
    columns.append(("before", provider_of(before)))
columns.append(("this build", provider_of(build)))


def make_small(root, files, size, folders=50):
    block = os.urandom(size)
    for i in range(files):
        d = os.path.join(root, f"d{i % folders:02d}")
        os.makedirs(d, exist_ok=True)
        # Each file its own content, so every one is a new artifact.
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            f.write(i.to_bytes(4, "little") + block[4:])


def make_mixed(root, files, total_mb):
    total = total_mb << 20
    big = total // 32
    big_files = 16
    rest = total - big * big_files
    small_files = files - big_files
    # Sizes from 1 KB up, growing linearly, summing to about `rest`.
    spread = 2 * (rest // small_files) - 2048
    sizes = [1024 + spread * i // (small_files - 1) for i in range(small_files)]
    block = os.urandom(max(big, max(sizes)))
    for i, size in enumerate(sizes):
        d = os.path.join(root, f"p{i // 500:02d}", f"q{i % 10}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.asset"), "wb") as f:
            f.write(i.to_bytes(4, "little") + block[4:size])
    os.makedirs(os.path.join(root, "large"), exist_ok=True)
    for i in range(big_files):
        with open(os.path.join(root, "large", f"blob{i:02d}.bin"), "wb") as f:
            f.write(i.to_bytes(4, "little") + block[4:big])


def tree_size(root):
    count = size = 0
    for folder, _, names in os.walk(root):
        for n in names:
            count += 1
            size += os.lstat(os.path.join(folder, n)).st_size
    return count, size


def frame(fid, method, params):
    payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c-" + fid, "method": method,
               "kind": "command", "commandId": "cmd-" + fid, "params": params}
    return (json.dumps({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload},
                       separators=(",", ":")) + "\n").encode()


def time_cp(src, out):
    start = time.monotonic()
    subprocess.run(["cp", "-a", src, out], check=True)
    subprocess.run(["sync"], check=True)
    return time.monotonic() - start, None


def time_import(program, src, out):
    """Seconds from the request to the task's completed event, and the count
    of files the report lists as imported."""
    os.makedirs(out)
    env = {"PATH": os.environ.get("PATH", ""), "QOR_PROVIDER_DATA": os.path.join(out, "data"),
           "QOR_WAREHOUSE_ROOT": os.path.join(out, "warehouse")}
    p = subprocess.Popen([program, "--database", os.path.join(out, "tasks.db")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        # A first request that the provider answers at once, so that its
        # start is not timed.
        p.stdin.write(frame("w", "library.importFolders", {"schemaVersion": "0.1", "sourceFolders": ["relative"]}))
        p.stdin.flush()
        while b'"frameId":"w","kind":"response"' not in (line := p.stdout.readline()):
            if not line:
                raise SystemExit(f"warehouse_import: {program} ended before its first answer")
        start = time.monotonic()
        p.stdin.write(frame("i", "library.importFolders", {"schemaVersion": "0.1", "sourceFolders": [src]}))
        p.stdin.flush()
        task = None
        for line in p.stdout:
            if task is None and b'"frameId":"i","kind":"response"' in line:
                value = json.loads(line)["payload"]
                if not value.get("ok"):
                    raise SystemExit(f"warehouse_import: refused: {line!r}")
                task = value["value"]["taskId"]
            elif task and b'"task.completed"' in line and task.encode() in line:
                seconds = time.monotonic() - start
                event = json.loads(line)
                text = json.dumps(event)
                if '"state": "succeeded"' not in text:
                    raise SystemExit(f"warehouse_import: import did not succeed: {text[:400]}")
                imported = sum(len(r["imported"]) for r in find_reports(event))
                return seconds, imported
        raise SystemExit("warehouse_import: provider output ended")
    finally:
        p.stdin.close()
        p.wait()


def find_reports(value):
    if isinstance(value, dict):
        if "reports" in value:
            return value["reports"]
        for v in value.values():
            found = find_reports(v)
            if found is not None:
                return found
    elif isinstance(value, list):
        for v in value:
            found = find_reports(v)
            if found is not None:
                return found
    return None


def run_rows(label, src):
    files, size = tree_size(src)
    print(f"{label}: {files} files, {size} bytes; {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}", flush=True)
    taken = {name: [] for name, _ in columns}
    cpu = {name: [] for name, _ in columns}
    for r in range(rounds):
        order = columns[r % len(columns):] + columns[:r % len(columns)]
        for name, program in order:
            out = os.path.join(work, "out")
            shutil.rmtree(out, ignore_errors=True)
            subprocess.run(["sync"], check=True)
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            seconds, imported = time_cp(src, out) if program is None else time_import(program, src, out)
            now = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[name].append(now.ru_utime + now.ru_stime - used.ru_utime - used.ru_stime)
            if imported is not None and imported != files:
                raise SystemExit(f"warehouse_import: {name} imported {imported} of {files} files")
            taken[name].append(seconds)
        shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
    base = statistics.median(taken["cp -a + sync"])
    for name, _ in columns:
        m = statistics.median(taken[name])
        runs = " ".join(f"{s:.2f}" for s in taken[name])
        print(f"  {name:14s} {m:8.2f} s  {m / base:6.2f}x cp -a + sync   cpu {statistics.median(cpu[name]):6.2f} s   "
              f"runs: {runs}", flush=True)


wanted = os.environ.get("QOR_BENCH_ROWS", "tiny,small,mixed").split(",")
if "tiny" in wanted:
    tiny = os.path.join(work, "tiny")
    make_small(tiny, int(os.environ.get("QOR_BENCH_TINY_FILES", "50000")),
               int(os.environ.get("QOR_BENCH_TINY_BYTES", "1024")), int(os.environ.get("QOR_BENCH_TINY_FOLDERS", "50")))
    run_rows("tiny files", tiny)
    shutil.rmtree(tiny)
if "small" in wanted:
    small = os.path.join(work, "small")
    make_small(small, int(os.environ.get("QOR_BENCH_SMALL_FILES", "5000")),
               int(os.environ.get("QOR_BENCH_SMALL_BYTES", "50000")))
    run_rows("small files", small)
    shutil.rmtree(small)
if "mixed" in wanted:
    mixed = os.path.join(work, "mixed")
    make_mixed(mixed, int(os.environ.get("QOR_BENCH_MIXED_FILES", "20000")),
               int(os.environ.get("QOR_BENCH_MIXED_MB", "1024")))
    run_rows("1 GB in files", mixed)
    shutil.rmtree(mixed)

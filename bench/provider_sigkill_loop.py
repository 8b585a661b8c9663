#!/usr/bin/env python3
"""Both providers killed with SIGKILL again and again in the middle of
answered writes, each restarted on what the kill left (the journal's and the
library store's -wal and -shm as they were).

Each round starts the provider on the same folders, writes a batch of
commands at once (task.startDemo with a fresh command id; for the wyk
provider also catalog.ingestLibraryPage of a fresh product, a write to the
library store), reads answers until a random count, and kills the process
while it is still writing the rest. Whatever was answered must be there:
after every kill a copy of each database (with its -wal) is checked with
PRAGMA integrity_check and for every answered task and product, and at the
end the same is asked of the databases themselves after a clean stop.

usage: provider_sigkill_loop.py [--kills N] [--batch N] [--seed N]
QOR_BUILD_DIR names the build (default build-bench); the scratch folder is
made in QOR_BENCH_TMP (default bench-tmp in that build, as every benchmark's)
and removed at the end."""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile

build = os.environ.get("QOR_BUILD_DIR", "build-bench")


def frame(fid, method, kind, params, command_id=None):
    payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c", "kind": kind, "method": method,
               "params": params}
    if command_id is not None:
        payload["commandId"] = command_id
    return json.dumps({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload},
                      separators=(",", ":")) + "\n"


def demo_task_id(command_id):
    return "demo-" + hashlib.sha256(command_id.encode()).hexdigest()[:12]


def item_page(n):
    return (f"<div id='items' data-product-id='{n}'><article><div class='js-market-item-detail-description "
            f"description'><a href='/items/{n + 1}'>x</a></div></article></div>")


class Provider:
    def __init__(self, name, data, with_library):
        self.program = os.path.join(build, "bin", name)
        self.name = name
        self.data = data
        self.with_library = with_library
        self.journal = os.path.join(data, "journal", "tasks.db")
        self.library = os.path.join(data, "data", "bdl", "bdl.db")
        self.env = {"PATH": os.environ.get("PATH", ""), "HOME": os.path.join(data, "home"),
                    "XDG_DATA_HOME": os.path.join(data, "home", "xdg"),
                    "ASAN_OPTIONS": "detect_leaks=0"}
        if with_library:
            self.env["QOR_PROVIDER_DATA"] = os.path.join(data, "data")
            self.env["QOR_WAREHOUSE_ROOT"] = os.path.join(data, "data", "warehouse")
        os.makedirs(self.env["XDG_DATA_HOME"], exist_ok=True)
        self.tasks = set()     # answered demo task ids
        self.products = set()  # answered product ids
        self.serial = 0

    def databases(self):
        return [self.journal] + ([self.library] if self.with_library else [])

    def start(self):
        return subprocess.Popen([self.program, "--database", self.journal], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)

    def batch(self, size):
        """Frames and, per frame id, what its answer promises."""
        lines, promises = [], {}
        for _ in range(size):
            self.serial += 1
            fid = f"w{self.serial}"
            if self.with_library and self.serial % 2 == 0:
                product = 100000 + self.serial
                lines.append(frame(fid, "catalog.ingestLibraryPage", "command",
                                   {"schemaVersion": "0.2", "html": item_page(product), "sourceUrl": "u",
                                    "fetchedAt": "t"}))
                promises[fid] = ("product", f"booth:{product}")
            else:
                command = f"kill-loop-{self.serial}"
                lines.append(frame(fid, "task.startDemo", "command", {}, command))
                promises[fid] = ("task", demo_task_id(command))
        return lines, promises


def check(provider, folder, label):
    """integrity_check of each database below `folder` and every answered write present."""
    failures = []
    for db in provider.databases():
        if not os.path.exists(db):
            if os.path.basename(db) == "bdl.db" and not provider.products:
                continue
            failures.append(f"{label}: {db} missing")
            continue
        path = db
        if folder is not None:
            path = os.path.join(folder, os.path.basename(db))
            for suffix in ("", "-wal"):
                if os.path.exists(db + suffix):
                    shutil.copyfile(db + suffix, path + suffix)
        con = sqlite3.connect(path)
        try:
            result = con.execute("PRAGMA integrity_check").fetchall()
            if result != [("ok",)]:
                failures.append(f"{label}: {db}: integrity_check {result}")
            if db == provider.journal:
                have = {r[0] for r in con.execute("SELECT task_id FROM tasks")}
                lost = provider.tasks - have
            else:
                have = {r[0] for r in con.execute("SELECT product_id FROM products")}
                lost = provider.products - have
            if lost:
                failures.append(f"{label}: {db}: {len(lost)} answered writes lost, e.g. {sorted(lost)[:3]}")
        finally:
            con.close()
        if folder is not None:
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
    return failures


def run(provider, kills, batch_size, rng, scratch):
    counts = {"kills": 0, "answered": 0, "restarts_on_wal": 0, "restarts_on_shm": 0, "refused_starts": 0}
    failures = []
    while counts["kills"] < kills:
        wal_left = os.path.exists(provider.journal + "-wal") and os.path.getsize(provider.journal + "-wal") > 0
        shm_left = os.path.exists(provider.journal + "-shm")
        p = provider.start()
        lines, promises = provider.batch(batch_size)
        p.stdin.write("".join(lines).encode())
        p.stdin.flush()
        wanted = rng.randint(1, batch_size - 1)
        answered = 0
        while answered < wanted:
            out = p.stdout.readline()
            if not out:
                break
            reply = json.loads(out)
            if reply["kind"] != "response" or reply["frameId"] not in promises:
                continue
            if not reply["payload"].get("ok"):
                failures.append(f"{provider.name}: {reply['frameId']} refused: {reply['payload']}")
                continue
            kind, key = promises[reply["frameId"]]
            (provider.tasks if kind == "task" else provider.products).add(key)
            answered += 1
        p.send_signal(signal.SIGKILL)
        p.wait()
        err = p.stderr.read().decode(errors="replace")
        if answered < wanted:
            counts["refused_starts"] += 1
            failures.append(f"{provider.name}: ended before it answered ({p.returncode}): {err.strip()[-300:]}")
            break
        counts["kills"] += 1
        counts["answered"] += answered
        counts["restarts_on_wal"] += wal_left
        counts["restarts_on_shm"] += shm_left
        failures += check(provider, scratch, f"{provider.name} kill {counts['kills']}")
        if len(failures) > 20:
            break
    # A clean end on what the last kill left, then the databases themselves.
    p = provider.start()
    out, err = p.communicate(b'{"frameVersion":"0.1","frameId":"h","kind":"handshake"}\n', timeout=120)
    if p.returncode != 0 or b'"frameId":"h"' not in out:
        failures.append(f"{provider.name}: clean start after the last kill failed ({p.returncode}): {err[-300:]}")
    failures += check(provider, None, f"{provider.name} at the end")
    return counts, failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--batch", type=int, default=24)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    status = 0
    parent = os.path.abspath(os.environ.get("QOR_BENCH_TMP") or os.path.join(build, "bench-tmp"))
    os.makedirs(parent, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="qor-kill-loop-", dir=parent) as top:
        for name, library in (("qor_wyk_provider", True), ("qor_orchestrator_provider", False)):
            if not os.path.exists(os.path.join(build, "bin", name)):
                print(f"{name}: not built in {build}")
                return 1
            data = os.path.join(top, name)
            scratch = os.path.join(top, name + "-copies")
            os.makedirs(scratch)
            provider = Provider(name, data, library)
            counts, failures = run(provider, args.kills, args.batch, rng, scratch)
            print(f"{name}: {counts['kills']} kills, {counts['answered']} answered writes "
                  f"({len(provider.tasks)} tasks, {len(provider.products)} products), "
                  f"{counts['restarts_on_wal']} restarts on a non-empty -wal, "
                  f"{counts['restarts_on_shm']} on a -shm; lost or damaged: {len(failures)}")
            for f in failures:
                print("  " + f)
            if failures or counts["kills"] < args.kills:
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""download.ingest through the provider's line protocol: 10,000 download
facts (5,000 downloads, each started then progressed) in requests of 100
events, reported as events per second."""
import json
import os
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
provider = os.path.join(build, "bin", "qor_wyk_provider")
if not os.path.exists(provider):
    print(f"library_download: {provider} not built; skipped")
    sys.exit(0)

EVENTS = 10000
PER_REQUEST = 100


def event(download, kind, second):
    return {"schemaVersion": "0.1", "kind": kind, "downloadId": download, "attempt": 1,
            "sourceUrl": "https://market.example.com/downloadables/1", "resumable": False,
            "receivedBytes": 5 if kind == "download.progress" else None,
            "occurredAt": f"2026-03-01T10:00:{second:02d}.000Z"}


def main():
    facts = []
    for i in range(EVENTS // 2):
        facts.append(event(f"d{i}", "download.started", 0))
        facts.append(event(f"d{i}", "download.progress", 1))
    with tempfile.TemporaryDirectory() as data:
        env = {"PATH": os.environ.get("PATH", ""), "QOR_PROVIDER_DATA": data}
        p = subprocess.Popen([provider, "--database", os.path.join(data, "tasks.db")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        t0 = time.perf_counter()
        for n in range(0, EVENTS, PER_REQUEST):
            fid = f"i{n}"
            payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c", "method": "download.ingest",
                       "params": {"schemaVersion": "0.1", "events": facts[n:n + PER_REQUEST]}}
            line = json.dumps({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload},
                              separators=(",", ":"))
            p.stdin.write((line + "\n").encode())
            p.stdin.flush()
            marker = f'"frameId":"{fid}","kind":"response"'.encode()
            while True:
                out = p.stdout.readline()
                if not out or marker in out:
                    break
            if b'"folded":100' not in out:
                print("library_download: unexpected reply", out[:200])
                sys.exit(1)
        elapsed = time.perf_counter() - t0
        p.stdin.close()
        p.stdout.read()
        p.wait()
    print(f"download.ingest: {EVENTS} events in {elapsed:.2f} s = {EVENTS / elapsed:,.0f} events/s")


main()

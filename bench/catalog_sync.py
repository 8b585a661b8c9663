#!/usr/bin/env python3
"""A 50-page library sync run of 60 items per page through the provider: the
time of each page's ingest request (median and slowest) and of the status
request after page 50; then dependencies.lookup over 100,000 stored
observations. The in-process parse of the same page is printed before this
by qor_bench_catalog_pages (catalog_sync.sh)."""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
provider = os.path.join(build, "bin", "qor_wyk_provider")
if not os.path.exists(provider):
    print(f"catalog_sync: {provider} not built; skipped")
    sys.exit(0)

ORIGIN = "https://accounts.market.example.com"
RUN = "catalog-sync-bench"


def start(data):
    env = {"PATH": os.environ.get("PATH", ""), "QOR_PROVIDER_DATA": data,
           "QOR_WAREHOUSE_ROOT": os.path.join(data, "warehouse")}
    return subprocess.Popen([provider, "--database", os.path.join(data, "tasks.db")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def call(p, fid, method, kind, params):
    payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c", "kind": kind,
               "method": method, "params": params}
    line = json.dumps({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload},
                      separators=(",", ":")) + "\n"
    marker = f'"frameId":"{fid}","kind":"response"'.encode()
    t0 = time.perf_counter()
    p.stdin.write(line.encode())
    p.stdin.flush()
    while True:
        out = p.stdout.readline()
        if not out:
            raise SystemExit("provider ended")
        if marker in out:
            elapsed = time.perf_counter() - t0
            reply = json.loads(out)["payload"]
            if not reply.get("ok"):
                raise SystemExit(f"{method} failed: {reply}")
            return elapsed, reply["value"]


def row_page(first, count, next_link):
    # The same layout as qor_bench_catalog_pages: one product row and one file per item.
    parts = ["<main>"]
    for n in range(first, first + count):
        parts.append(f"<div class='border-b'><a href='/items/{n}'>Item {n}</a></div>"
                     f"<div><div class='text-14'>{n}.zip</div>"
                     f"<a class='js-download-button' data-href='/downloadables/{n}0'>dl</a></div>")
    if next_link:
        parts.append(f"<a rel='next' href='{next_link}'>next</a>")
    parts.append("<div class='pager'></div></main>")
    return "".join(parts)


def sync_run(data):
    p = start(data)
    call(p, "b", "catalog.beginLibrarySync", "command",
         {"schemaVersion": "0.3", "runId": RUN, "libraryTypes": ["bought"]})
    times = []
    for page in range(1, 51):
        html = row_page(100000 + page * 100, 60, f"?page={page + 1}" if page < 50 else "")
        elapsed, value = call(p, f"p{page}", "catalog.ingestLibraryPage", "command",
                              {"schemaVersion": "0.3", "runId": RUN, "libraryType": "bought", "pageNumber": page,
                               "sourceUrl": f"{ORIGIN}/library?page={page}", "html": html,
                               "fetchedAt": "2026-05-01T10:00:00Z"})
        assert value["upsertedCount"] == 60, value
        times.append(elapsed)
    status_time, status = call(p, "s", "catalog.librarySyncStatus", "query",
                               {"schemaVersion": "0.3", "runId": RUN})
    assert status["pages"] == 50 and status["upsertedCount"] == 3000, status
    p.stdin.close()
    p.wait()
    return times, status_time


def lookup(data):
    p = start(data)
    html = ("<div id='items' data-product-id='30'><article><div class='js-market-item-detail-description "
            "description'><a href='/items/31'>lilToon</a></div></article></div>")
    call(p, "i", "catalog.ingestLibraryPage", "command",
         {"schemaVersion": "0.2", "html": html, "sourceUrl": "u", "fetchedAt": "t"})
    p.stdin.close()
    p.wait()
    db = sqlite3.connect(os.path.join(data, "bdl", "bdl.db"))
    rows = [("booth:30", "shader" if i % 2 else "other", f"dep {i % 1000}", "q", "body", "prose", "x", "t", "x")
            for i in range(100_000)]
    db.executemany("INSERT INTO dependency_observations (product_id, dep_kind, dep_name, raw_quote, source_span, "
                   "extraction_method, extracted_by, observed_at, processor_version) VALUES (?,?,?,?,?,?,?,?,?)", rows)
    db.commit()
    db.close()
    p = start(data)
    times = []
    for i in range(20):
        elapsed, value = call(p, f"l{i}", "dependencies.lookup", "query", {"name": "DEP 7", "limit": 50})
        assert value["result"]["total"] == 100, value["result"]["total"]
        times.append(elapsed)
    p.stdin.close()
    p.wait()
    return times


with tempfile.TemporaryDirectory() as data:
    pages, status_time = sync_run(data)
with tempfile.TemporaryDirectory() as data:
    lookups = lookup(data)
ms = lambda s: f"{s * 1000:.2f} ms"
print(f"sync run, 50 pages x 60 items: page ingest median {ms(statistics.median(pages))}, "
      f"slowest {ms(max(pages))}, page 50 {ms(pages[-1])}; status at page 50 {ms(status_time)}")
print(f"dependencies.lookup over 100,000 observations (100 matches, limit 50): "
      f"median {ms(statistics.median(lookups))}, slowest {ms(max(lookups))}")

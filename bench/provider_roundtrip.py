#!/usr/bin/env python3
"""Provider latency over its line protocol: time from process start to the
handshake reply of both provider programs, side by side, and task.list round
trips per second over one pipe."""
import json
import os
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
provider = os.path.join(build, "bin", "qor_wyk_provider")
orchestrator = os.path.join(build, "bin", "qor_orchestrator_provider")
if not os.path.exists(provider):
    print(f"provider_roundtrip: {provider} not built; skipped")
    sys.exit(0)


def start(data, program=provider):
    env = {"PATH": os.environ.get("PATH", "")}
    if program == provider:
        env["QOR_PROVIDER_DATA"] = data
    return subprocess.Popen([program, "--database", os.path.join(data, "tasks.db")],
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


def handshake_latency(program=provider, runs=20):
    times = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as data:
            t0 = time.perf_counter()
            p = start(data, program)
            send(p, frame("h", "handshake"))
            read_response(p, "h")
            times.append(time.perf_counter() - t0)
            p.communicate()
    times.sort()
    return times[len(times) // 2]


def list_round_trips(n=int(os.environ.get("QOR_BENCH_ROUNDS", "2000"))):
    with tempfile.TemporaryDirectory() as data:
        p = start(data)
        for i in range(20):  # a journal with a few tasks to list
            send(p, frame(f"d{i}", "request", {"contractVersion": "0.1", "requestId": f"d{i}",
                                                      "correlationId": "c", "method": "task.startDemo",
                                                      "commandId": f"cmd-{i}"}))
            read_response(p, f"d{i}")
        req = frame("l", "request", {"contractVersion": "0.1", "requestId": "l", "correlationId": "c",
                                     "method": "task.list"})
        t0 = time.perf_counter()
        for _ in range(n):
            send(p, req)
            read_response(p, "l")
        elapsed = time.perf_counter() - t0
        p.communicate()
        return n / elapsed


print(f"start to handshake reply (median of 20), qor_wyk_provider: {handshake_latency() * 1000:.1f} ms")
if os.path.exists(orchestrator):
    print(f"start to handshake reply (median of 20), qor_orchestrator_provider: "
          f"{handshake_latency(orchestrator) * 1000:.1f} ms")
print(f"task.list round trips over one pipe (20 tasks): {list_round_trips():.0f} /s")

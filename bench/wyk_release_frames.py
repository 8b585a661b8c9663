#!/usr/bin/env python3
"""wyk.production.turntableFrame round trips through qor_wyk_provider's line
protocol: all 60 frames of a baked turntable, each 640 KB (655,360 bytes, the
largest frame a bake keeps), read PASSES times over, beside task.list round
trips in the same run and the same provider process. Reports milliseconds per
frame round trip (median), the whole turntable's time, the answer size, the
throughput of frame bytes and the provider's CPU per frame."""
import copy
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
source = os.environ.get("QOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
provider = os.path.abspath(os.path.join(build, "bin", "qor_wyk_provider"))
passes = int(os.environ.get("QOR_BENCH_PASSES", "10"))
rounds = int(os.environ.get("QOR_BENCH_ROUNDS", "200"))
if not os.path.exists(provider):
    print(f"wyk_release_frames: {provider} not built; skipped")
    sys.exit(0)

from provider_wire import cpu_seconds, frame, response, send  # noqa: E402

FRAMES = 60
FRAME_BYTES = 0xA0000  # 655,360
PNG = b"\x89PNG\r\n\x1a\n"
RUN = "line-bench"
COMMAND = "cmd-bench"


def seed(folder):
    production = os.path.join(folder, "wyk-production")
    project = os.path.join(production, "projects", RUN)
    with open(os.path.join(source, "tests/fixtures/production-docs/run-full.json")) as f:
        run = copy.deepcopy(json.load(f))
    run["runId"] = RUN
    run["phase"] = "succeeded"
    run["projectRoot"] = project
    os.makedirs(os.path.join(production, "runs"))
    with open(os.path.join(production, "runs", RUN + ".json"), "w") as f:
        json.dump(run, f, indent=2)
    os.makedirs(os.path.join(production, "releases"))
    record = {"schemaVersion": "0.1", "runId": RUN,
              "turntable": {"commandId": COMMAND, "frames": FRAMES, "size": 512,
                            "bakedAt": "2026-03-01T10:00:00Z", "unityFingerprint": "fp-1"},
              "uploads": []}
    with open(os.path.join(production, "releases", RUN + ".json"), "w") as f:
        json.dump(record, f, indent=2)
    frames = os.path.join(project, ".qor", "turntables", COMMAND)
    os.makedirs(frames)
    for i in range(FRAMES):
        body = PNG + bytes((i + k) % 251 for k in range(FRAME_BYTES - len(PNG)))
        with open(os.path.join(frames, f"frame-{i:02d}.png"), "wb") as f:
            f.write(body)


def request(fid, method, params):
    # provider_wire.frame carries no kind; the wyk.production. family reads it.
    raw = json.loads(frame(fid, method, params))
    raw["payload"]["kind"] = "query"
    return (json.dumps(raw, separators=(",", ":")) + "\n").encode()


def main():
    with tempfile.TemporaryDirectory() as folder:
        seed(folder)
        env = {"PATH": os.environ.get("PATH", ""), "HOME": folder,
               "QOR_PROVIDER_DATA": os.path.join(folder, "data"),
               "QOR_WAREHOUSE_ROOT": os.path.join(folder, "warehouse"),
               "QOR_UNITY_EDITORS_ROOT": os.path.join(folder, "editors")}
        p = subprocess.Popen([provider, "--database", os.path.join(folder, "journal", "tasks.db")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            reqs = [request(f"f{i}", "wyk.production.turntableFrame",
                            {"schemaVersion": "0.1", "runId": RUN, "index": i}) for i in range(FRAMES)]
            # One checked pass first: every answer is a frame of the seeded size.
            answer_bytes = 0
            for i, req in enumerate(reqs):
                send(p, req)
                line = response(p, f"f{i}")
                value = json.loads(line)["payload"].get("value")
                if not value or value.get("index") != i or len(value["data"]) != (FRAME_BYTES + 2) // 3 * 4:
                    raise SystemExit(f"frame {i} failed: {line[:300]!r}")
                answer_bytes = len(line)
            per_frame, per_pass = [], []
            cpu0 = cpu_seconds(p.pid)
            for _ in range(passes):
                t_pass = time.perf_counter()
                for i, req in enumerate(reqs):
                    t0 = time.perf_counter()
                    send(p, req)
                    response(p, f"f{i}")
                    per_frame.append((time.perf_counter() - t0) * 1000)
                per_pass.append((time.perf_counter() - t_pass) * 1000)
            frame_cpu = (cpu_seconds(p.pid) - cpu0) / (passes * FRAMES)
            tasks = []
            task_req = frame("t", "task.list")
            cpu0 = cpu_seconds(p.pid)
            for _ in range(rounds):
                t0 = time.perf_counter()
                send(p, task_req)
                response(p, "t")
                tasks.append((time.perf_counter() - t0) * 1000)
            task_cpu = (cpu_seconds(p.pid) - cpu0) / rounds
        finally:
            p.stdin.close()
            p.wait(timeout=30)
    frame_ms = statistics.median(per_frame)
    pass_ms = statistics.median(per_pass)
    print(f"wyk.production.turntableFrame, {FRAMES} frames of {FRAME_BYTES} bytes "
          f"(answer line {answer_bytes} bytes): {frame_ms:.2f} ms per round trip "
          f"(median of {passes * FRAMES}; p90 {statistics.quantiles(per_frame, n=10)[-1]:.2f} ms), "
          f"{pass_ms:.0f} ms for the whole turntable (median of {passes}), "
          f"{FRAMES * FRAME_BYTES / (pass_ms / 1000) / 1e6:.0f} MB/s of frame bytes, "
          f"provider CPU {frame_cpu * 1000:.2f} ms per frame")
    print(f"task.list: {statistics.median(tasks):.3f} ms per round trip (median of {rounds}), "
          f"provider CPU {task_cpu * 1000:.3f} ms per round trip")


main()

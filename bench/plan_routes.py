#!/usr/bin/env python3
"""The plan routes and the plan execution job of qor_wyk_provider, each figure
beside its anchor in the same run and the same provider process:
- plan.list round trips per second and the provider's CPU per request over
  2,000 stored plans (every plan is read, parsed and sorted on each call),
  beside task.list round trips of the same provider;
- one job.execute of an approved two-job plan through the stand-in editor:
  request to task completion, beside the bare stand-in run of the same
  request (started directly with the bridge runner's command line), and the
  provider's own CPU time for the job (its threads only; the editor is a
  child process and not counted)."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
provider = os.path.abspath(os.path.join(build, "bin", "qor_wyk_provider"))
standin = os.path.abspath(os.path.join(build, "bin", "unity-standin"))
rounds = int(os.environ.get("QOR_BENCH_ROUNDS", "200"))
plans = int(os.environ.get("QOR_BENCH_PLANS", "2000"))
for program in (provider, standin):
    if not os.path.exists(program):
        print(f"plan_routes: {program} not built; skipped")
        sys.exit(0)


from provider_wire import compact, cpu_seconds, frame, read_until, response, send  # noqa: E402


def fingerprint():
    return "v1:" + hashlib.sha256(b"|unsaved").hexdigest()


def plan_document(plan_id, status="approved", jobs=4):
    """A plan shaped as recipe resolution writes it; status and planHash last."""
    body = {"schemaVersion": "0.3", "planId": plan_id, "recipeId": "r-1", "recipeRevision": 1,
            "environmentId": "env-1", "localResolutionId": "lr-1",
            "fingerprint": {"expectedProjectFingerprint": fingerprint()},
            "target": {"resolvedSource": None},
            "jobs": [{"jobId": f"j{k}", "kind": "install_outfit",
                      "inputs": {"resolvedSource": {"sourceKind": "original", "artifactSha256": "a" * 64,
                                                    "warehouseItemId": f"w-{k}"}}} for k in range(jobs)]}
    text = compact(body)
    body["status"] = status
    body["planHash"] = "sha256:" + hashlib.sha256(text.encode()).hexdigest()
    return body


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def per_second(p, req, fid, n):
    cpu0 = cpu_seconds(p.pid)
    t0 = time.perf_counter()
    for _ in range(n):
        send(p, req)
        response(p, fid)
    elapsed = time.perf_counter() - t0
    return n / elapsed, (cpu_seconds(p.pid) - cpu0) / n


with tempfile.TemporaryDirectory() as root:
    data = os.path.join(root, "data")
    work = os.path.join(root, "work")
    write(os.path.join(work, "Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs"), "// entry\n")
    write(os.path.join(data, "production/recipes/r-1.json"),
          compact({"recipe": {"title": "bench"}, "revision": 1, "updatedAt": "2026-01-01T00:00:00.000Z"}))
    for i in range(plans):
        write(os.path.join(data, f"production/plans/p-{i:05d}.json"),
              json.dumps(plan_document(f"p-{i:05d}", "draft" if i % 2 else "approved"), indent=2))
    write(os.path.join(data, "production/plans/p-run.json"), json.dumps(plan_document("p-run", jobs=2), indent=2))
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "QOR_PROVIDER_DATA": data,
           "QOR_WAREHOUSE_ROOT": os.path.join(root, "warehouse"), "QOR_UNITY_EDITOR": standin,
           "QOR_PROJECT_ROOT": work}
    p = subprocess.Popen([provider, "--database", os.path.join(root, "tasks.db")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    plan_list = frame("l", "plan.list", {"limit": 50})
    task_list = frame("t", "task.list")
    for _ in range(3):  # warm the page cache and the provider
        send(p, plan_list)
        response(p, "l")
    list_rate, list_cpu = per_second(p, plan_list, "l", rounds)
    task_rate, task_cpu = per_second(p, task_list, "t", rounds * 10)
    print(f"plan.list over {plans + 1} plans (limit 50): {list_rate:.1f} /s, provider CPU {list_cpu * 1e3:.2f} ms "
          f"per request | anchor: task.list {task_rate:.0f} /s, provider CPU {task_cpu * 1e6:.0f} us per request")

    cpu0 = cpu_seconds(p.pid)
    t0 = time.perf_counter()
    send(p, frame("x", "job.execute", {"planId": "p-run"}))
    accepted = json.loads(response(p, "x"))
    task = accepted["payload"]["value"]["taskId"]
    done = read_until(p, f'"taskId":"{task}","revision":4'.encode())
    job_wall = time.perf_counter() - t0
    job_cpu = cpu_seconds(p.pid) - cpu0
    p.communicate()
    if b'"state":"succeeded"' not in done:
        raise SystemExit("plan_routes: the job did not succeed: " + done.decode())

    # The same request again, with the editor started directly as the bridge
    # runner starts it (a fresh result file each time).
    bridge = os.path.join(work, ".qor/bridge")
    request = [f for f in os.listdir(bridge) if f.endswith(".request.json")][0]
    command = request[: -len(".request.json")]
    result = os.path.join(bridge, command + ".result.json")
    bare = []
    for _ in range(5):
        os.remove(result)
        shutil.rmtree(os.path.join(work, ".qor/bridge/completed"), ignore_errors=True)
        t0 = time.perf_counter()
        subprocess.run([standin, "-batchmode", "-quit", "-projectPath", work, "-executeMethod",
                        "Qor.Editor.Bridge.BridgeEntryPoint.Run", "-qorRequest", os.path.join(bridge, request),
                        "-qorResult", result], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bare.append(time.perf_counter() - t0)
    bare.sort()
    print(f"job.execute, request to task completion: {job_wall * 1e3:.1f} ms, provider CPU {job_cpu * 1e3:.1f} ms "
          f"| anchor: the bare stand-in run of the same request {bare[len(bare) // 2] * 1e3:.1f} ms (median of 5)")

#!/usr/bin/env python3
"""The recipe routes of qor_wyk_provider, each figure beside its anchor in the
same run and the same provider process:
- one recipe.resolve of a 64-material recipe over a warehouse of 20,000
  stored copies (10,000 items, an original and an admitted generated copy
  each): request to task completion and the provider's CPU for it, beside
  task.list round trips;
- recipe.list round trips per second over 2,000 stored recipes (every
  document is read and parsed on each call), beside task.list round trips."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
provider = os.path.abspath(os.path.join(build, "bin", "qor_wyk_provider"))
rounds = int(os.environ.get("QOR_BENCH_ROUNDS", "200"))
recipes = int(os.environ.get("QOR_BENCH_RECIPES", "2000"))
items = int(os.environ.get("QOR_BENCH_ITEMS", "10000"))
materials = 64
if not os.path.exists(provider):
    print(f"recipe_routes: {provider} not built; skipped")
    sys.exit(0)


from provider_wire import compact, cpu_seconds, frame, read_until, response, send  # noqa: E402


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


def start(env, root):
    return subprocess.Popen([provider, "--database", os.path.join(root, "tasks.db")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


with tempfile.TemporaryDirectory() as root:
    data = os.path.join(root, "data")
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "QOR_PROVIDER_DATA": data,
           "QOR_WAREHOUSE_ROOT": os.path.join(root, "warehouse"), "QOR_PROJECT_ROOT": os.path.join(root, "work")}
    # A first start creates the BDL store; the warehouse is then written into it.
    p = start(env, root)
    send(p, frame("t", "task.list"))
    response(p, "t")
    p.communicate()
    db = sqlite3.connect(os.path.join(data, "bdl", "bdl.db"))
    with db:
        for i in range(items):
            item = f"whi-{i:08d}"
            db.execute("INSERT INTO warehouse_items VALUES (?,?,?,?,?,?)",
                       (item, f"Item {i}", item, "imported_material", "generate_vpm", "t"))
            for role, state, path in (("original", "untrusted", "a.unitypackage"), ("generated_vpm", "admitted", "b.zip")):
                sha = "sha256:%064x" % (i * 2 + (role == "generated_vpm"))
                db.execute("INSERT INTO local_artifacts VALUES (?,?,?,?,?,?,?,?)",
                           (sha, 1, None, state, None, None, None, "t"))
                db.execute("INSERT INTO artifact_copies VALUES (?,?,?,?,?,?,?)",
                           (f"cpy-{i}-{role}", sha, item, path, "/s/" + path, role, "t"))
    db.close()
    step = max(1, items // materials)
    recipe = {"recipeId": "bench", "title": "bench",
              "assets": [{"id": f"a{k}", "sourceRef": {"warehouseItemId": f"whi-{k * step:08d}"}} for k in range(materials)],
              "instances": [{"id": f"n{k}", "assetId": f"a{k}"} for k in range(materials)],
              "relations": [{"id": f"x{k}", "kind": "exclude_object", "assetInstanceId": f"n{k}", "selector": "s"}
                            for k in range(materials)],
              "target": {"avatarInstanceId": "n0"}}
    write(os.path.join(data, "production/recipes/bench.json"),
          compact({"recipe": recipe, "revision": 1, "updatedAt": "2026-01-01T00:00:00.000Z"}))
    for i in range(recipes - 1):
        write(os.path.join(data, f"production/recipes/r-{i:05d}.json"),
              json.dumps({"recipe": {"recipeId": f"r-{i:05d}", "title": f"Recipe {i}", "assets": []},
                          "revision": 1, "updatedAt": f"2026-01-01T00:00:{i % 60:02d}.000Z"}, indent=2))

    p = start(env, root)
    task_list = frame("t", "task.list")
    recipe_list = frame("l", "recipe.list", {"text": "recipe 1", "limit": 50})
    for _ in range(3):  # warm the page cache and the provider
        send(p, recipe_list)
        response(p, "l")
    list_rate, list_cpu = per_second(p, recipe_list, "l", rounds)
    task_rate, task_cpu = per_second(p, task_list, "t", rounds * 10)
    print(f"recipe.list over {recipes} recipes (text filter, limit 50): {list_rate:.1f} /s, provider CPU "
          f"{list_cpu * 1e3:.2f} ms per request | anchor: task.list {task_rate:.0f} /s, provider CPU "
          f"{task_cpu * 1e6:.0f} us per request")

    walls = []
    cpus = []
    for r in range(5):
        cpu0 = cpu_seconds(p.pid)
        t0 = time.perf_counter()
        send(p, frame(f"x{r}", "recipe.resolve", {"recipeId": "bench"}))
        task = json.loads(response(p, f"x{r}"))["payload"]["value"]["taskId"]
        done = read_until(p, f'"taskId":"{task}","revision":4'.encode())
        walls.append(time.perf_counter() - t0)
        cpus.append(cpu_seconds(p.pid) - cpu0)
        if b'"state":"succeeded"' not in done or b'"missingCount":0' not in done:
            raise SystemExit("recipe_routes: the resolution did not succeed: " + done.decode())
    p.communicate()
    walls.sort()
    cpus.sort()
    print(f"recipe.resolve, {materials} materials over {items * 2} stored copies, request to task completion: "
          f"{walls[2] * 1e3:.1f} ms (median of 5), provider CPU {cpus[2] * 1e3:.1f} ms | anchor: task.list "
          f"{1e3 / task_rate:.3f} ms per round trip")

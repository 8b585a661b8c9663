#!/usr/bin/env python3
"""wyk.production.listRecipes round trips through qor_wyk_provider's line
protocol over RECIPES stored recipes (every document is read and parsed on
each call), beside task.list round trips in the same run and the same
provider process; each as milliseconds per round trip (median of ROUNDS),
round trips per second and the provider's CPU per round trip."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from provider_wire import compact, cpu_seconds, response, send  # noqa: E402

build = os.environ.get("QOR_BUILD_DIR", "build-bench")
source = os.environ.get("QOR_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
provider = os.path.abspath(os.path.join(build, "bin", "qor_wyk_provider"))
rounds = int(os.environ.get("QOR_BENCH_ROUNDS", "50"))
recipes = int(os.environ.get("QOR_BENCH_RECIPES", "2000"))
if not os.path.exists(provider):
    print(f"wyk_production_recipes: {provider} not built; skipped")
    sys.exit(0)


def frame(fid, method, kind, params):
    payload = {"contractVersion": "0.1", "requestId": fid, "correlationId": "c-" + fid, "method": method,
               "kind": kind, "params": params}
    return (compact({"frameVersion": "0.1", "frameId": fid, "kind": "request", "payload": payload}) + "\n").encode()


def seed(production):
    """RECIPES store documents as saveRecipe leaves them: a recipe of the
    fixtures under its own id, revision 1, indented two spaces."""
    with open(os.path.join(source, "tests/fixtures/production-docs/recipe-full.json")) as f:
        template = json.load(f)
    folder = os.path.join(production, "recipes-v04")
    os.makedirs(folder)
    for i in range(recipes):
        recipe = dict(template)
        recipe["recipeId"] = f"recipe-{i:05d}"
        recipe["title"] = f"Look {i}"
        document = {"recipe": recipe, "revision": 1, "updatedAt": "2026-03-01T10:%02d:%02d.000Z" % (i // 60 % 60, i % 60)}
        with open(os.path.join(folder, recipe["recipeId"] + ".json"), "w") as f:
            f.write(json.dumps(document, indent=2))


def measure(p, method, kind, params, check):
    times = []
    cpu0 = cpu_seconds(p.pid)
    t_all = time.perf_counter()
    for n in range(rounds):
        fid = f"{method}-{n}"
        t0 = time.perf_counter()
        send(p, frame(fid, method, kind, params))
        line = response(p, fid)
        times.append((time.perf_counter() - t0) * 1000)
        if b'"ok":true' not in line:
            raise SystemExit(f"{method} failed: {line[:300]!r}")
        if n == 0:
            check(json.loads(line)["payload"]["value"])
    elapsed = time.perf_counter() - t_all
    return statistics.median(times), rounds / elapsed, (cpu_seconds(p.pid) - cpu0) / rounds * 1000


def recipes_listed(value):
    if len(value["recipes"]) != recipes:
        raise SystemExit(f"listRecipes answered {len(value['recipes'])} recipes, not {recipes}")


with tempfile.TemporaryDirectory() as root:
    seed(os.path.join(root, "wyk-production"))
    env = {"PATH": os.environ.get("PATH", ""), "HOME": root, "QOR_PROVIDER_DATA": os.path.join(root, "data"),
           "QOR_WAREHOUSE_ROOT": os.path.join(root, "warehouse"),
           "QOR_UNITY_EDITORS_ROOT": os.path.join(root, "editors")}
    p = subprocess.Popen([provider, "--database", os.path.join(root, "journal", "tasks.db")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        listed = measure(p, "wyk.production.listRecipes", "query", {"schemaVersion": "0.1"}, recipes_listed)
        tasks = measure(p, "task.list", "query", {}, lambda v: None)
    finally:
        p.stdin.close()
        p.wait(timeout=30)

for name, (median, per_second, cpu) in ((f"wyk.production.listRecipes over {recipes} recipes", listed),
                                        ("task.list", tasks)):
    print(f"{name}: {median:.2f} ms per round trip (median of {rounds}), {per_second:.1f} per second, "
          f"provider CPU {cpu:.2f} ms each")

#!/usr/bin/env bash
# compares builds: QOR_BENCH_BEFORE_BUILD QOR_BENCH_AFTER_BUILD
# The VPM figures of two builds side by side in one run:
#
#   bench/local_vpm_side_by_side.sh <before build> <after build>
#
# (or with the builds in QOR_BENCH_BEFORE_BUILD and QOR_BENCH_AFTER_BUILD).
# Each build is a bench build tree (-DQOR_BENCH=ON, QOR_TESTING on) holding
# bin/qor_wyk_provider, bin/unity-standin and bench/qor_bench_{library_list,
# vpm_install}. The figures, each the median of every run of a build, the
# ratio after / before (above 1 is slower) and every run:
#   the material run in the local reusable VPM mode through the real
#     provider with the stand-in editor (production.confirmPlan to the
#     task's completion: staging, package, registration, preview, apply,
#     validation, record), a fresh data folder and project each run, a
#     source of QOR_BENCH_AVATAR_MB (default 20) in 500 assets;
#   the same run of a small source (1 MB in 50 assets, so that the content
#     does not drown the figure) with QOR_BENCH_REGISTERED (default 1000; 0
#     leaves it out) packages registered in the provider's VPM home before
#     it starts, as earlier runs registered theirs (each below an artifacts
#     folder of its own; the home holds their records in both forms, the
#     single qor-package-origins.json and the per-id qor-package-origins/,
#     so each build finds its own), and the run with only its own package
#     registered beside it: the wall time and the CPU the provider process
#     spent from its start to its end (user + system, its waited children
#     included, from wait4), so the figure is a new process's, and the
#     difference of the two CPU figures of each pair of runs. Each round
#     runs QOR_BENCH_REGISTERED_PAIRS (default 8) such pairs of each build,
#     the builds in turns and the two counts in turns; after the table, the
#     median difference of each build's pairs and their middle half (first
#     to third quartile), since one pair swings by more than the figure.
#     The earlier runs' packages are made once per count and their records
#     linked into each run's fresh home (so that removing a run's home
#     frees none of them). QOR_BENCH_REGISTERED_ONLY=1 runs
#     these pairs alone;
#   the material run of the same source in the direct mode (drift check,
#     snapshot, inspection, extraction and materialisation, validation,
#     record);
#   a package change through the real provider: packages.applyInstall of
#     a registered local package of 2,000 files (20 MB) into a registered
#     project, from the request to the task's completion (hold, plan again,
#     install); the preview of the same request once it is installed
#     (nothing changed); and the apply that replaces the installed copy
#     after one file of the registered folder changed (the old copy checked
#     to be the installer's and deleted). The same for 20,000 files of 1 KB
#     (QOR_BENCH_PACKAGE_SIZES, default "2000 20000");
#   library.list (qor_bench_library_list, 5,000 products on disk, no filter);
#   a VPM install (qor_bench_vpm_install, 50 MB archive over loopback HTTPS);
#   the provider's start to its handshake reply (provider_roundtrip.py).
# QOR_BENCH_ROUNDS rounds (default 5), the builds in turns whose order swaps
# every round. The work folder is made in QOR_BENCH_TMP (default bench-tmp in
# the after build) and removed at the end.
set -euo pipefail
if [ $# -eq 0 ] && [ -n "${QOR_BENCH_BEFORE_BUILD:-}" ] && [ -n "${QOR_BENCH_AFTER_BUILD:-}" ]; then
  set -- "$QOR_BENCH_BEFORE_BUILD" "$QOR_BENCH_AFTER_BUILD"
fi
[ $# -eq 2 ] || { sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
rounds="${QOR_BENCH_ROUNDS:-5}"
pairs="${QOR_BENCH_REGISTERED_PAIRS:-8}"
build="$after"
. "$here/support/work_folder.sh"
bench_work_folder qor-vpm-side-by-side
trap 'rm -rf "$work"' EXIT
figures="$work/figures"  # lines: <figure>|<build>|<seconds>
: > "$figures"
load() { cut -d' ' -f1-3 /proc/loadavg; }
python3 "$here/material_source.py" "$work/made" "${QOR_BENCH_AVATAR_MB:-20}" 500 1 1 > /dev/null
echo "$(nproc) cores, load $(load); $rounds rounds, $pairs pairs of registered runs a round"

python3 "$here/material_source.py" "$work/small" 1 50 1 1 > /dev/null

# One material run of `build`'s provider in a fresh data folder and project,
# in `mode`, with `registered` - 1 packages registered before (none by
# default), of the small source when `registered` is given.
material_run() {  # label, build, mode, [registered]
  local run="$work/run-$1"
  rm -rf "$run"
  mkdir -p "$run"
  cp -r "$work/$([ -n "${4:-}" ] && echo small || echo made)/source/Avatar" "$run/source"
  python3 - "$2" "$run" "$1" "$3" "${4:-}" >> "$figures" <<'PY'
import hashlib, json, os, re, shutil, subprocess, sys, time
build, run, label, mode, registered = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
project = run + "/project"
for script in ("Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"):
    path = os.path.join(project, "Packages", "com.nw-d.qor", script)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").write("// entry\n")
os.makedirs(project + "/ProjectSettings", exist_ok=True)
open(project + "/ProjectSettings/ProjectVersion.txt", "w").write("m_EditorVersion: 2022.3.22f1\n")
open(project + "/Packages/manifest.json", "w").write('{"dependencies":{}}')
os.makedirs(project + "/Assets", exist_ok=True)
os.makedirs(run + "/data/vpm-env", exist_ok=True)
settings = {"userRepos": [], "hideOfficialRepo": True, "hideCuratedRepo": True}
if registered:
    # The earlier runs' packages and their records are made once per count
    # (the runs never change them) and put into each run's fresh home.
    earlier = os.path.dirname(run) + "/earlier-" + registered
    if not os.path.isdir(earlier + "/home"):
        shutil.rmtree(earlier, ignore_errors=True)
        shutil.rmtree(earlier + ".home", ignore_errors=True)
        folders, single, per_id = [], [], earlier + ".home/qor-package-origins"
        os.makedirs(per_id)
        for i in range(1, int(registered)):
            pid = "com.nw-d.qor.local.earlier-%d" % i
            root = earlier + "/%d" % i
            folder = os.path.join(root, pid, "0.1.0")
            os.makedirs(folder)
            open(folder + "/package.json", "w").write(json.dumps({"name": pid, "version": "0.1.0"}))
            folder = os.path.realpath(folder)
            folders.append(folder)
            single.append({"folder": folder, "root": root, "below": pid + "/0.1.0"})
            r, f = os.stat(root), os.stat(folder)
            record = {"schemaVersion": 1, "packageId": pid, "origins": [
                {"folder": folder, "root": root, "below": pid + "/0.1.0", "version": "0.1.0",
                 "rootDevice": r.st_dev, "rootInode": r.st_ino, "device": f.st_dev, "inode": f.st_ino}]}
            open(per_id + "/" + hashlib.sha256(pid.encode()).hexdigest() + ".json", "w").write(json.dumps(record, indent=2) + "\n")
        settings["userPackageFolders"] = folders
        open(earlier + ".home/qor-package-origins.json", "w").write(
            json.dumps({"schemaVersion": 1, "origins": single}, indent=2) + "\n")
        open(earlier + ".home/settings.json", "w").write(json.dumps(settings))
        os.makedirs(earlier, exist_ok=True)
        os.rename(earlier + ".home", earlier + "/home")
    # The settings copied, the records linked: removing a run's home then
    # frees no inode of them, so no run meets the inodes of the one before it
    # as recently freed (which the file system passes over one by one when it
    # allocates, a cost that would grow with the records of the run before).
    home = run + "/data/vpm-env"
    shutil.copyfile(earlier + "/home/settings.json", home + "/settings.json")
    shutil.copyfile(earlier + "/home/qor-package-origins.json", home + "/qor-package-origins.json")
    os.mkdir(home + "/qor-package-origins")
    for name in os.listdir(earlier + "/home/qor-package-origins"):
        os.link(earlier + "/home/qor-package-origins/" + name, home + "/qor-package-origins/" + name)
else:
    open(run + "/data/vpm-env/settings.json", "w").write(json.dumps(settings))
env = {"PATH": os.environ.get("PATH", ""), "HOME": run, "QOR_PROVIDER_DATA": run + "/data",
       "QOR_UNITY_EDITOR": build + "/bin/unity-standin", "TMPDIR": run}
p = subprocess.Popen([build + "/bin/qor_wyk_provider", "--database", run + "/journal/tasks.db"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
def send(frame, method, command, params):
    p.stdin.write(json.dumps({"frameVersion": "0.1", "frameId": frame, "kind": "request",
                              "payload": {"contractVersion": "0.1", "requestId": frame, "correlationId": frame,
                                          "method": method, "commandId": command, "params": params}}) + "\n")
    p.stdin.flush()
def wait(test):
    while True:
        line = p.stdout.readline()
        if not line: raise SystemExit("the provider ended early")
        reply = json.loads(line)
        if test(reply): return reply, line
def ask(frame, method, command, params):
    send(frame, method, command, params)
    reply, line = wait(lambda r: r["frameId"] == frame and r["kind"] == "response")
    if not reply["payload"]["ok"]: raise SystemExit(method + ": " + line)
    return reply["payload"]["value"], line
inspection = ask("i", "production.startInspection", "insp",
                 {"sourceFolder": run + "/source", "projectRoot": project, "artifactOutputRoot": run + "/artifacts",
                  "projectId": "bench"})[0]["inspectionId"]
# The domain plan's id is the answer's last planId.
plan_id = re.findall(r'"planId":"([^"]*)"', ask("p", "production.requestPlan", "plan",
                                                {"inspectionId": inspection, "mode": mode})[1])[-1]
start = time.monotonic()
confirmed = ask("c", "production.confirmPlan", "go", {"planId": plan_id, "riskChoice": "continue", "observedRevision": 4})[1]
task = re.search(r'"taskId":"([^"]*)"', confirmed).group(1)
done, _ = wait(lambda r: r["kind"] == "event" and r["payload"].get("taskId") == task
               and r["payload"].get("kind") == "task.completed")
took = time.monotonic() - start
p.stdin.close()
_, status, usage = os.wait4(p.pid, 0)
p.returncode = os.waitstatus_to_exitcode(status)
if done["payload"]["state"] != "succeeded": raise SystemExit("the run failed: " + json.dumps(done))
if registered:
    n = "{:,}".format(int(registered))
    print("material run, " + n + " registered", label, took, sep="|")
    print("  its process's CPU, " + n + " registered", label, usage.ru_utime + usage.ru_stime, sep="|")
else:
    print("material run, " + ("local reusable VPM" if mode == "local_reusable_vpm" else "direct"), label, took, sep="|")
PY
}

# One package change of `build`'s provider in a fresh home and project.
package_change() {  # label, build, files
  local run="$work/change-$1"
  rm -rf "$run"
  python3 - "$2" "$run" "$1" "$3" >> "$figures" <<'PY'
import json, os, re, subprocess, sys, time
build, run, label, files = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
project, package = run + "/project", run + "/package"
os.makedirs(project + "/ProjectSettings")
os.makedirs(project + "/Packages")
open(project + "/ProjectSettings/ProjectVersion.txt", "w").write("m_EditorVersion: 2022.3.22f1\n")
open(project + "/Packages/vpm-manifest.json", "w").write('{"dependencies":{},"locked":{}}')
os.makedirs(package + "/Runtime")
open(package + "/package.json", "w").write('{"name":"com.bench.local","version":"1.0.0","displayName":"Bench"}')
for i in range(files):
    open(package + "/Runtime/f%05d.cs" % i, "w").write("// %d\n" % i + "x" * (20000000 // files))
os.makedirs(run + "/xdg/VRChatCreatorCompanion")
open(run + "/xdg/VRChatCreatorCompanion/settings.json", "w").write(json.dumps(
    {"userProjects": [project], "userRepos": [], "hideOfficialRepo": True, "hideCuratedRepo": True}))
env = {"PATH": os.environ.get("PATH", ""), "HOME": run, "XDG_DATA_HOME": run + "/xdg",
       "QOR_PROVIDER_DATA": run + "/data", "TMPDIR": run}
p = subprocess.Popen([build + "/bin/qor_wyk_provider", "--database", run + "/journal/tasks.db"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
def wait(test):
    while True:
        line = p.stdout.readline()
        if not line: raise SystemExit("the provider ended early")
        reply = json.loads(line)
        if test(reply): return reply, line
def ask(frame, method, params):
    p.stdin.write(json.dumps({"frameVersion": "0.1", "frameId": frame, "kind": "request",
                              "payload": {"contractVersion": "0.1", "requestId": frame, "correlationId": frame,
                                          "method": method, "commandId": "cmd-" + frame, "params": params}}) + "\n")
    p.stdin.flush()
    reply, line = wait(lambda r: r["frameId"] == frame and r["kind"] == "response")
    if not reply["payload"]["ok"]: raise SystemExit(method + ": " + line)
    task = re.search(r'"taskId":"([^"]*)"', line)
    if not task: return line
    done, line = wait(lambda r: r["kind"] == "event" and r["payload"].get("taskId") == task.group(1)
                      and r["payload"].get("kind") == "task.completed")
    if done["payload"]["state"] != "succeeded": raise SystemExit(method + " failed: " + line)
    return line
ask("r", "packages.registerLocalPackage", {"packageRoot": package})
wanted = [{"packageId": "com.bench.local", "version": None}]
digest = re.search(r'"digest":"([0-9a-f]+)"',
                   ask("v", "packages.previewInstall", {"projectPath": project, "packages": wanted})).group(1)
start = time.monotonic()
ask("a", "packages.applyInstall", {"projectPath": project, "packages": wanted, "confirmedDigest": digest})
took = time.monotonic() - start
n = "{:,}".format(files)
if not os.path.isfile(project + "/Packages/com.bench.local/Runtime/f%05d.cs" % (files - 1)): raise SystemExit("nothing installed")
start = time.monotonic()
preview = ask("v2", "packages.previewInstall", {"projectPath": project, "packages": wanted})
previewed = time.monotonic() - start
if '"items":[]' not in preview: raise SystemExit("the preview lists a change: " + preview)
open(package + "/Runtime/f00000.cs", "w").write("// changed\n")
digest = re.search(r'"digest":"([0-9a-f]+)"',
                   ask("v3", "packages.previewInstall", {"projectPath": project, "packages": wanted})).group(1)
start = time.monotonic()
ask("a2", "packages.applyInstall", {"projectPath": project, "packages": wanted, "confirmedDigest": digest})
replaced = time.monotonic() - start
p.stdin.close(); p.wait()
if open(project + "/Packages/com.bench.local/Runtime/f00000.cs").read() != "// changed\n": raise SystemExit("not replaced")
print("package change (applyInstall, " + n + " files)", label, took, sep="|")
print("preview, nothing changed (" + n + " files)", label, previewed, sep="|")
print("package replaced (applyInstall, " + n + " files)", label, replaced, sep="|")
PY
  rm -rf "$run"
}

# One run of a benchmark program of `build`: its first row's real time.
bench_row() {  # figure, label, build, program, filter
  "$3/bench/$4" --benchmark_format=json --benchmark_filter="$5" 2>/dev/null |
    python3 -c 'import json, sys
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
b = json.load(sys.stdin)["benchmarks"][0]
if b.get("error_occurred"): raise SystemExit(b["name"] + ": " + b.get("error_message", ""))
print(sys.argv[1], sys.argv[2], b["real_time"] * scale[b["time_unit"]], sep="|")' "$1" "$2" >> "$figures"
}

registered="${QOR_BENCH_REGISTERED:-1000}"
only_registered="${QOR_BENCH_REGISTERED_ONLY:-0}"
one_round() {  # label, build
  [ "$only_registered" = 1 ] && return
  material_run "$1" "$2" local_reusable_vpm
  material_run "$1" "$2" direct_unity_package
  local files
  for files in ${QOR_BENCH_PACKAGE_SIZES:-2000 20000}; do package_change "$1" "$2" "$files"; done
  bench_row "library.list (5,000 products, all)" "$1" "$2" qor_bench_library_list '^LibraryList/5000_disk_all/'
  bench_row "VPM install (50 MB over HTTPS)" "$1" "$2" qor_bench_vpm_install '^BM_VpmInstallFromHttps'
}
# One pair of runs of `build`, with 1 and with `registered` packages
# registered, the one given by `first` first, and the difference of their
# CPU figures.
registered_pair() {  # label, build, first
  local n
  for n in $([ "$3" = 1 ] && echo "1 $registered" || echo "$registered 1"); do
    material_run "$1" "$2" local_reusable_vpm "$n"
  done
  tail -n 4 "$figures" | python3 -c 'import sys
rows = [l.strip().split("|") for l in sys.stdin if "CPU" in l]
one = next(float(r[2]) for r in rows if r[0].endswith(", 1 registered"))
many = next(r for r in rows if not r[0].endswith(", 1 registered"))
print("  CPU, " + many[0].split(", ")[-1] + " less 1", sys.argv[1], float(many[2]) - one, sep="|")' \
    "$1" >> "$figures"
}
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then one_round before "$before"; one_round after "$after"
  else one_round after "$after"; one_round before "$before"; fi
  [ "$registered" = 0 ] && continue
  # The pairs of the two builds in turns; which build goes first swaps every
  # pair and every round, and which count goes first every pair.
  for ((pair = 1; pair <= pairs; pair++)); do
    first=$((pair % 2 ? 1 : registered))
    if (((round + pair) % 2)); then registered_pair before "$before" "$first"; registered_pair after "$after" "$first"
    else registered_pair after "$after" "$first"; registered_pair before "$before" "$first"; fi
  done
done
echo "runs taken; load $(load)"

if [ "$only_registered" != 1 ]; then
  # The provider's start: provider_roundtrip.py's rows for both builds.
  QOR_BUILD_DIR="$after" QOR_BASELINE_BUILD_DIR="$before" QOR_BENCH_PAIRS="${QOR_BENCH_PAIRS:-11}" \
    python3 "$here/provider_roundtrip.py" | tee "$work/roundtrip" | grep -i "start" || true
  echo "load at the end: $(load)"
fi

python3 "$here/support/side_by_side_table.py" "$figures"
# The CPU difference of the registered runs, pair by pair: its median and
# the middle half of the pairs (the first to the third quartile).
python3 - "$figures" <<'PY'
import statistics, sys
taken = {}
for line in open(sys.argv[1]):
    figure, build, seconds = line.strip().split("|")
    if figure.endswith(" less 1"):
        taken.setdefault(figure.strip(), {}).setdefault(build, []).append(float(seconds) * 1000)
for figure, builds in taken.items():
    parts = []
    for build in ("before", "after"):
        d = builds.get(build, [])
        if len(d) < 2:
            parts.append(f"{build} {len(d)} pairs")
            continue
        q1, q2, q3 = statistics.quantiles(d, n=4)
        parts.append(f"{build} median {statistics.median(d):.1f} ms, middle half {q1:.1f} to {q3:.1f} ms, {len(d)} pairs")
    print(figure + ", per pair: " + "; ".join(parts))
PY

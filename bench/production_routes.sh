#!/usr/bin/env bash
# production.startInspection and production.requestPlan through the real
# provider for a realistic avatar source (a 250 MB avatar package of 3,000
# assets and three 30 MB outfits) and a target project of 20,000 files,
# beside `openssl dgst -sha256` of the same bytes (the packages the inspection digests,
# the project files the plan's project fingerprint reads), in one run.
# QOR_BENCH_AVATAR_MB, QOR_BENCH_OUTFIT_MB, QOR_BENCH_FILES and
# QOR_BENCH_FILE_BYTES choose a smaller run.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
provider="$build/bin/qor_wyk_provider"
[ -x "$provider" ] || { echo "production_routes: $provider not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-production-bench
trap 'rm -rf "$work"' EXIT
avatar_mb="${QOR_BENCH_AVATAR_MB:-250}"
outfit_mb="${QOR_BENCH_OUTFIT_MB:-30}"
files="${QOR_BENCH_FILES:-20000}"
file_bytes="${QOR_BENCH_FILE_BYTES:-52429}"

python3 "$(dirname "$0")/material_source.py" "$work" "$avatar_mb" 3000 "$outfit_mb" 1
python3 "$(dirname "$0")/project_files.py" "$work/project" "$files" "$file_bytes"
echo "source: $(find "$work/source" -name '*.unitypackage' | wc -l) packages, $(du -sb "$work/source" | cut -f1) bytes;" \
     "project: $(find "$work/project" -type f | wc -l) files, $(du -sb "$work/project" | cut -f1) bytes"

sync
python3 - "$provider" "$work" <<'PY'
import json, os, subprocess, sys, time
provider, work = sys.argv[1], sys.argv[2]
env = {"PATH": os.environ.get("PATH", ""), "HOME": work, "QOR_PROVIDER_DATA": work + "/data",
       "QOR_UNITY_EDITOR": "/bin/false"}
p = subprocess.Popen([provider, "--database", work + "/journal/tasks.db"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
def ask(frame, method, command, params):
    line = json.dumps({"frameVersion": "0.1", "frameId": frame, "kind": "request",
                       "payload": {"contractVersion": "0.1", "requestId": frame, "correlationId": frame,
                                   "method": method, "commandId": command, "params": params}})
    start = time.monotonic()
    p.stdin.write(line + "\n"); p.stdin.flush()
    while True:
        reply = json.loads(p.stdout.readline())
        if reply["frameId"] == frame and reply["kind"] == "response":
            return time.monotonic() - start, reply["payload"]
took, reply = ask("i1", "production.startInspection", "bench-insp",
                  {"sourceFolder": work + "/source", "projectRoot": work + "/project",
                   "artifactOutputRoot": work + "/artifacts", "projectId": "bench"})
assert reply["ok"], reply
print(f"{'production.startInspection':44s} {took:.2f} s wall")
took, reply = ask("p1", "production.requestPlan", "bench-plan",
                  {"inspectionId": reply["value"]["inspectionId"], "mode": "direct_unity_package"})
assert reply["ok"], reply
print(f"{'production.requestPlan':44s} {took:.2f} s wall")
p.stdin.close(); p.wait()
PY
measure() {  # label, command...
  local label="$1"; shift
  sync
  /usr/bin/time -f "$(printf '%-44s' "$label") %e s wall, peak %M KB" "$@" > /dev/null
}
measure "openssl dgst -sha256 (packages)" bash -c "find '$work/source' -name '*.unitypackage' -print0 | xargs -0 openssl dgst -sha256"
measure "openssl dgst -sha256 (project files)" bash -c "find '$work/project' -type f -print0 | xargs -0 openssl dgst -sha256"

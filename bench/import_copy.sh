#!/usr/bin/env bash
# Import copy of a generated 20,000-file project (about 500 MB) beside the
# shell's tools on the same tree, in one run: `du -sb` against the plan (one
# walk measuring sizes) and `cp -r` against plan + execution (a walk and a
# copy of every file).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_import_copy"
[ -x "$prog" ] || { echo "import_copy: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-import-bench
trap 'rm -rf "$work"' EXIT

python3 - "$work/project" <<'PY'
import os, sys
root = sys.argv[1]
for name, text in (("Packages/vpm-manifest.json", '{"dependencies":{},"locked":{}}'),
                   ("ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n"),
                   ("ProjectSettings/ProjectSettings.asset", "PlayerSettings:\n  productName: Bench\n")):
    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
    with open(os.path.join(root, name), "w") as f:
        f.write(text)
block = os.urandom(25_000)
for i in range(20_000):
    d = os.path.join(root, "Assets", f"d{i // 200:03d}", f"e{i % 10}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.asset"), "wb") as f:
        f.write(block)
PY
echo "project: $(find "$work/project" -type f | wc -l) files, $(du -sb "$work/project" | cut -f1) bytes"

sync
/usr/bin/time -f "du -sb:            %e s wall, peak %M KB" du -sb "$work/project" >/dev/null
/usr/bin/time -f "cp -r:             %e s wall, peak %M KB" cp -r "$work/project" "$work/cp-copy"
rm -rf "$work/cp-copy"
sync
QOR_BENCH_PROJECT="$work/project" QOR_BENCH_WORK="$work" \
  /usr/bin/time -f "plan + execute:    %e s wall (process), peak %M KB" \
  "$prog" --benchmark_counters_tabular=true

#!/usr/bin/env bash
# The local input inventory over 200 generated archives of 500 entries each
# (20 packages per archive: 4,000 inputs, under the inventory's limit of
# 4,096) beside `unzip -l` of them, and the extraction of a 1 GB embedded
# package beside `unzip -p` of that entry (the cache's copy is flushed to
# disk, so `unzip -p` is followed by a sync of its output), in one run.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_local_inputs"
[ -x "$prog" ] || { echo "local_inputs: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-inputs-bench
trap 'rm -rf "$work"' EXIT

python3 - "$work" "${QOR_BENCH_BIG_MB:-1024}" <<'PY'
import os, sys, zipfile
work, big_mb = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(work, "archives"))
for a in range(200):
    with zipfile.ZipFile(os.path.join(work, "archives", f"a{a:03d}.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for e in range(500):
            name = f"Pkg/p{e:03d}.unitypackage" if e % 25 == 0 else f"Assets/t{e:03d}.png"
            z.writestr(name, b"x" * 64)
block = os.urandom(1 << 20)
with zipfile.ZipFile(os.path.join(work, "big.zip"), "w", zipfile.ZIP_STORED, allowZip64=True) as z:
    with z.open("Big/Body.unitypackage", "w", force_zip64=True) as f:
        for _ in range(big_mb):
            f.write(block)
PY
QOR_BENCH_ARCHIVES="$work/archives" QOR_BENCH_BIG="$work/big.zip" QOR_BENCH_ENTRY="Big/Body.unitypackage" \
  "$prog" --benchmark_counters_tabular=true

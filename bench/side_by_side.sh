#!/usr/bin/env bash
# compares builds: QOR_BENCH_BEFORE_BUILD QOR_BENCH_AFTER_BUILD
# The figures of the file steps, two builds side by side in one run:
#
#   bench/side_by_side.sh <before build> <after build>
#
# (or with the two builds in QOR_BENCH_BEFORE_BUILD and QOR_BENCH_AFTER_BUILD,
# as `make bench` runs it when both are set).
# Each build is a bench build tree (-DQOR_BENCH=ON) holding
# bench/qor_bench_project_tree, bench/qor_bench_material_pipeline and
# bin/qor_wyk_provider (bin/qor_orchestrator_provider too, for the start rows
# of provider_roundtrip.py). The figures, each printed as the median of every
# build, the ratio after / before (above 1 is slower) and every run's time
# (restore steps swing by 2x from run to run on a loaded machine, as the
# disk's write-back of earlier runs lands in them):
#   snapshot creation, restore file steps without and with sync, fingerprint
#     v1, v2 with no cache and with a full one: qor_bench_project_tree over
#     one generated project, QOR_BENCH_ROUNDS runs of each build (default 5),
#     the two in turns whose order swaps every round (before, after; after,
#     before; ...);
#   the first plan after an inspection (production.requestPlan at once after
#     production.startInspection, page cache warm): project_fingerprint.sh's
#     sessions, QOR_BENCH_ROUNDS runs, both builds in each;
#   task.list round trips (20 tasks): provider_roundtrip.py's median of
#     QOR_BENCH_PAIRS alternating runs (default 11: one pipe's rate swings
#     widely on a loaded machine), as the time of one round trip;
#   the VPM artifact: vpm_artifact.sh's QOR_BENCH_ROUNDS alternating rounds.
# QOR_BENCH_FILES and QOR_BENCH_FILE_BYTES choose the project (default 5,000
# files of 50,000 bytes); QOR_BENCH_VPM_MB the package folder (default 300).
# The work folder is made in QOR_BENCH_TMP (default bench-tmp in the after
# build) and removed at the end; TMPDIR points there too. Machine load is
# printed at the start and at the end.
set -euo pipefail
if [ $# -eq 0 ] && [ -n "${QOR_BENCH_BEFORE_BUILD:-}" ] && [ -n "${QOR_BENCH_AFTER_BUILD:-}" ]; then
  set -- "$QOR_BENCH_BEFORE_BUILD" "$QOR_BENCH_AFTER_BUILD"
fi
[ $# -eq 2 ] || { sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
rounds="${QOR_BENCH_ROUNDS:-5}"
build="$after"
. "$here/support/work_folder.sh"
bench_work_folder qor-side-by-side
trap 'rm -rf "$work"' EXIT
figures="$work/figures"  # lines: <figure>|<build>|<seconds>
: > "$figures"
load() { cut -d' ' -f1-3 /proc/loadavg; }

python3 "$here/project_files.py" "$work/project" "${QOR_BENCH_FILES:-5000}" "${QOR_BENCH_FILE_BYTES:-50000}"
echo "project: $(find "$work/project" -type f | wc -l) files, $(du -sb "$work/project" | cut -f1) bytes;" \
     "$(nproc) cores, load $(load); $rounds rounds"

# The project tree figures of one run of `build`'s program.
tree_run() {  # label, build
  sync
  QOR_BENCH_PROJECT="$work/project" "$2/bench/qor_bench_project_tree" --benchmark_format=json \
    --benchmark_filter='^BM_(FingerprintV1|FingerprintV2Cold|FingerprintV2Warm|CreateSnapshot|RestoreFileSteps)/' |
    python3 -c 'import json, sys
names = {"BM_FingerprintV1": "fingerprint v1", "BM_FingerprintV2Cold": "fingerprint v2, no cache",
         "BM_FingerprintV2Warm": "fingerprint v2, full cache", "BM_CreateSnapshot": "snapshot creation",
         "BM_RestoreFileSteps/0": "restore file steps, without sync",
         "BM_RestoreFileSteps/1": "restore file steps, with sync"}
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("error_occurred"): raise SystemExit(b["name"] + ": " + b.get("error_message", ""))
    seconds = b["real_time"] * scale[b["time_unit"]]
    print(names[b["name"].split("/iterations")[0]], sys.argv[1], seconds, sep="|")' "$1" >> "$figures"
}
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then tree_run before "$before"; tree_run after "$after"
  else tree_run after "$after"; tree_run before "$before"; fi
done
rm -rf "$work/project/.qor"
echo "project tree figures taken; load $(load)"

# First plan after an inspection: the warm session at pause 0, first hold.
for ((round = 1; round <= rounds; round++)); do
  QOR_BUILD_DIR="$after" QOR_BENCH_BEFORE="$before/bin" QOR_BENCH_ROWS=sessions QOR_BENCH_PAUSES=0 \
    QOR_BENCH_WORK="$work" bash "$here/project_fingerprint.sh" |
    awk '/^(before|after): requestPlan/ { who = $1; sub(":", "", who) }
         who && /^  warm, pause +0 s/ { print "first plan after an inspection|" who "|" $5; who = "" }' >> "$figures"
done
echo "sessions taken; load $(load)"

# task.list round trips: the median rate of each build, as seconds per trip.
QOR_BUILD_DIR="$after" QOR_BASELINE_BUILD_DIR="$before" QOR_BENCH_PAIRS="${QOR_BENCH_PAIRS:-11}" \
  python3 "$here/provider_roundtrip.py" |
  awk '/^task.list round trips/ { who = /baseline/ ? "before" : "after"
         for (i = 1; i <= NF; i++) if ($(i + 1) == "/s") { print "task.list round trip (20 tasks)|" who "|" 1 / $i; break } }' \
  >> "$figures"
echo "task.list taken; load $(load)"

QOR_BUILD_DIR="$after" QOR_BENCH_BEFORE="$before/bench/qor_bench_material_pipeline" QOR_BENCH_ROUNDS="$rounds" \
  QOR_BENCH_TMP="$work" bash "$here/vpm_artifact.sh" |
  awk '/^round .* artifact \(/ { who = /\(before/ ? "before" : "after"; print "VPM artifact|" who "|" $(NF - 1) }' \
  >> "$figures"
echo "load at the end: $(load)"

python3 "$here/support/side_by_side_table.py" "$figures"

#!/usr/bin/env bash
# The file steps of a version restore (two fingerprint passes with a full
# cache, the protecting snapshot, the pruning of the previous one) of a
# generated project (by default 30,000 files, 4 GB) beside the copy and
# delete they must do: `cp -a` of the project's scopes and `rm -rf` of the
# previous copy, each without and with a closing `sync`, in one run, with the
# ratio of each best time to its anchor's best. QOR_BENCH_FILES and
# QOR_BENCH_FILE_BYTES choose a smaller project. QOR_BENCH_BEFORE="<label>=
# <program> ..." names builds of this benchmark from other commits, run after
# this one on the same project against the same anchors.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_project_tree"
[ -x "$prog" ] || { echo "version_restore: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-restore-bench
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/project_files.py" "$work/project" "${QOR_BENCH_FILES:-30000}" "${QOR_BENCH_FILE_BYTES:-134000}"
echo "project: $(find "$work/project" -type f | wc -l) files, $(du -sb "$work/project" | cut -f1) bytes;" \
     "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc; }
copy_and_delete() {  # 1 to end with sync
  mkdir -p "$work/copies/new"
  (cd "$work/project" && cp -a Assets Packages ProjectSettings "$work/copies/new/")
  rm -rf "$work/copies/old"
  mv "$work/copies/new" "$work/copies/old"
  if [ "$1" = 1 ]; then sync; fi
}
mkdir -p "$work/copies/old"
(cd "$work/project" && cp -a Assets Packages ProjectSettings "$work/copies/old/")
declare -A anchor
for synced in 0 1; do
  for round in 1 2 3; do
    sync
    took=$(seconds copy_and_delete "$synced")
    if [ -z "${anchor[$synced]:-}" ] || (( $(echo "$took < ${anchor[$synced]}" | bc) )); then anchor[$synced]=$took; fi
  done
done
rm -rf "$work/copies"
steps() {  # program: the best seconds of the file steps, without and with sync
  QOR_BENCH_PROJECT="$work/project" "$1" --benchmark_filter='^BM_RestoreFileSteps/' --benchmark_format=json |
    python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("error_occurred"): raise SystemExit(b["name"] + ": " + b.get("error_message", ""))
    print(b["name"].split("/")[1], b["real_time"] / 1000)'
}
report() {  # label, program
  while read -r synced took; do
    local label="without sync"; [ "$synced" = 1 ] && label="with sync"
    printf '%-8s restore file steps, %-12s %7.2f s   cp -a + rm -rf, %-12s %7.2f s   ratio %.2f\n' "$1" "$label" \
      "$took" "$label" "${anchor[$synced]}" "$(echo "$took / ${anchor[$synced]}" | bc -l)"
  done < <(steps "$2")
}
report now "$prog"
for spec in ${QOR_BENCH_BEFORE:-}; do report "${spec%%=*}" "${spec#*=}"; done

#!/usr/bin/env bash
# One direct-mode material run of a realistic avatar source (a 250 MB avatar
# package and three 30 MB outfits) into a generated project of 20,000 files
# through the stand-in editor (QOR_BENCH_STANDIN, default
# <build>/bin/unity-standin): the provider's own time for the source check,
# snapshot, import, validation and build record, beside `cp -a` of the
# snapshot scopes plus `tar xzf` of every package, in one run.
# QOR_BENCH_AVATAR_MB, QOR_BENCH_OUTFIT_MB, QOR_BENCH_FILES and
# QOR_BENCH_FILE_BYTES choose a smaller run.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_plan_execution"
[ -x "$prog" ] || { echo "plan_execution: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-plan-bench
trap 'rm -rf "$work"' EXIT
avatar_mb="${QOR_BENCH_AVATAR_MB:-250}"
outfit_mb="${QOR_BENCH_OUTFIT_MB:-30}"
files="${QOR_BENCH_FILES:-20000}"
file_bytes="${QOR_BENCH_FILE_BYTES:-52429}"

python3 "$(dirname "$0")/material_source.py" "$work" "$avatar_mb" 3000 "$outfit_mb" 1
python3 "$(dirname "$0")/project_files.py" "$work/project" "$files" "$file_bytes" --editor-package
packages=$(find "$work/source" -name '*.unitypackage' | sort | tr '\n' ' ')
echo "source: $(echo $packages | wc -w) packages, $(du -sb "$work/source" | cut -f1) bytes;" \
     "project: $(find "$work/project" -type f | wc -l) files, $(du -sb "$work/project" | cut -f1) bytes"

measure() {  # label, command...
  local label="$1"; shift
  sync
  /usr/bin/time -f "$(printf '%-44s' "$label") %e s wall, peak %M KB" "$@" | grep -E "^DirectPlanRun" || true
}
mkdir -p "$work/out/copy" "$work/out/tar"
measure "cp -a (snapshot scopes) + tar xzf (packages)" bash -c \
  "cd '$work/project' && cp -a Assets Packages ProjectSettings '$work/out/copy/' && for p in $packages; do tar xzf \"\$p\" -C '$work/out/tar'; done"
rm -rf "$work/out/copy" "$work/out/tar"
measure "material run (stand-in editor)" env QOR_BENCH_STANDIN="${QOR_BENCH_STANDIN:-$(realpath "$build")/bin/unity-standin}" \
  QOR_BENCH_SOURCE="$work/source" QOR_BENCH_PROJECT="$work/project" QOR_BENCH_WORK="$work/out" "$prog"

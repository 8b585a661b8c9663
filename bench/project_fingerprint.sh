#!/usr/bin/env bash
# Project fingerprints at the sizes of real avatar work projects (by default
# 30,000 files, 4 GB of random bytes, as compressed textures and models are),
# each figure beside its anchor in one run, with its ratio:
#   version 1                   vs  `openssl dgst -sha256` of every file, one process
#   version 2, no cache         vs  `openssl dgst -sha256` on as many processes as the hashing threads
#   version 2, full cache       vs  `find -printf` of every file's size and time
#   version 2, both, cold       the same with the project's file bytes out of the page cache
#   production.requestPlan      how long the provider answers no other frame, 0, 5 and 15 s after
#                               production.startInspection, warm and cold (at 0 s warm: asked twice)
#   wyk.production.revisionPlan the same for a stored line over the project (no cache, then a full one)
# QOR_BENCH_FILES and QOR_BENCH_FILE_BYTES choose the project (3000 and 120000
# give the 0.36 GB one); QOR_BENCH_BEFORE names a folder holding the same
# programs built from an earlier commit (qor_bench_project_tree,
# qor_wyk_provider), measured in the same run beside this build's; its
# bench/project_tree.cpp needs evict_when_asked (QOR_BENCH_EVICT) as this
# one has it, or its cold rows are warm ones. QOR_BENCH_EVICT=drop makes the
# cold rows drop every cache of the machine (root only) instead of the
# project's file pages. QOR_BENCH_ROWS=sessions measures only the sessions
# of production.startInspection, a pause (QOR_BENCH_PAUSES, "0 5 15"
# seconds by default) and production.requestPlan. QOR_BENCH_WORK names a work folder to keep: the
# project and source are written there only when missing, and the folder is
# left in place for the next run.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
needed="$build/bench/qor_bench_project_tree"
[ "${QOR_BENCH_ROWS:-}" = sessions ] && needed="$build/bin/qor_wyk_provider"
[ -x "$needed" ] || { echo "project_fingerprint: $build not built"; exit 0; }
files="${QOR_BENCH_FILES:-30000}"
file_bytes="${QOR_BENCH_FILE_BYTES:-134000}"
here="$(dirname "$0")"
if [ -n "${QOR_BENCH_WORK:-}" ]; then
  work="$QOR_BENCH_WORK"
  mkdir -p "$work"
else
  . "$(dirname "$0")/support/work_folder.sh"
  bench_work_folder qor-fingerprint-bench
  trap 'rm -rf "$work"' EXIT
fi
[ -d "$work/project" ] || python3 "$here/project_files.py" "$work/project" "$files" "$file_bytes"
[ -d "$work/source" ] || python3 "$here/material_source.py" "$work" 2 40 1 1 >/dev/null
python3 "$here/project_fingerprint.py" "$work" "$build" "${QOR_BENCH_BEFORE:-}"

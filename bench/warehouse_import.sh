#!/usr/bin/env bash
# A folder imported into the warehouse (library.importFolders) beside
# `cp -a` + sync of the same folder, and beside an earlier build named by
# QOR_BENCH_BEFORE when set (see warehouse_import.py). Goal: each import
# within 3x `cp -a` + sync.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-warehouse-import
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/warehouse_import.py"

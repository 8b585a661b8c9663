#!/usr/bin/env bash
# Library sync run and dependency lookup figures through the provider (see
# catalog_sync.py), after the in-process parse of the same page.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
if [ -x "$build/bench/qor_bench_catalog_pages" ]; then
  "$build/bench/qor_bench_catalog_pages" --benchmark_counters_tabular=true
fi
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-catalog-sync
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/catalog_sync.py"

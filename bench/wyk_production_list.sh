#!/usr/bin/env bash
# wyk.production.list beside task.list round trips (see wyk_production_list.py).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-wyk-production-list
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/wyk_production_list.py"

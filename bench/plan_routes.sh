#!/usr/bin/env bash
# plan.list over 2,000 stored plans and one job.execute through the stand-in
# editor (see plan_routes.py).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-plan-routes
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/plan_routes.py"

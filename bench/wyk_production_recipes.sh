#!/usr/bin/env bash
# wyk.production.listRecipes over 2,000 stored recipes beside task.list
# round trips (see wyk_production_recipes.py).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-wyk-production-recipes
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/wyk_production_recipes.py"

#!/usr/bin/env bash
# recipe.resolve of a 64-material recipe over 20,000 stored copies and
# recipe.list over 2,000 recipes, beside task.list (see recipe_routes.py).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-recipe-routes
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/recipe_routes.py"

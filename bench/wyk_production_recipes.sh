#!/usr/bin/env bash
# wyk.production.listRecipes over 2,000 stored recipes beside task.list
# round trips (see wyk_production_recipes.py).
set -euo pipefail
exec python3 "$(dirname "$0")/wyk_production_recipes.py"

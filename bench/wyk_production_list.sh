#!/usr/bin/env bash
# wyk.production.list beside task.list round trips (see wyk_production_list.py).
set -euo pipefail
exec python3 "$(dirname "$0")/wyk_production_list.py"

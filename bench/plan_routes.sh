#!/usr/bin/env bash
# plan.list over 2,000 stored plans and one job.execute through the stand-in
# editor (see plan_routes.py).
set -euo pipefail
exec python3 "$(dirname "$0")/plan_routes.py"

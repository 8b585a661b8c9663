#!/usr/bin/env bash
# How soon a task's events reach the client: from a one-file import's request
# to its task.completed event, and what a burst of progress events costs in
# CPU and writes on standard output, beside an earlier build named by
# QOR_BENCH_BEFORE when set (see event_latency.py). Goal: median <= 15 ms.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-event-latency
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/event_latency.py"

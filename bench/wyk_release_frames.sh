#!/usr/bin/env bash
# wyk.production.turntableFrame over all 60 frames of 640 KB, beside task.list
# (see wyk_release_frames.py).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-wyk-release-frames
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/wyk_release_frames.py"

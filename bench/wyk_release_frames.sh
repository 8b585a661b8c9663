#!/usr/bin/env bash
# wyk.production.turntableFrame over all 60 frames of 640 KB, beside task.list
# (see wyk_release_frames.py).
set -euo pipefail
exec python3 "$(dirname "$0")/wyk_release_frames.py"

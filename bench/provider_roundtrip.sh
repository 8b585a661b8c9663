#!/usr/bin/env bash
# Provider start-up and request round-trip figures (see provider_roundtrip.py).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-provider-roundtrip
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/provider_roundtrip.py"

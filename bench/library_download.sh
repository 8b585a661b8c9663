#!/usr/bin/env bash
# download.ingest throughput through the provider (see library_download.py).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-library-download
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/library_download.py"

#!/usr/bin/env bash
# download.ingest throughput through the provider (see library_download.py).
set -euo pipefail
exec python3 "$(dirname "$0")/library_download.py"

#!/usr/bin/env bash
# Provider start-up and request round-trip figures (see provider_roundtrip.py).
set -euo pipefail
exec python3 "$(dirname "$0")/provider_roundtrip.py"

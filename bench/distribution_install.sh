#!/usr/bin/env bash
# Install of a release with 200 MB of payload from an input folder (every
# file cut from its pack or unpacked, flushed, and hashed on the way in and
# again after), beside the plain tools doing the least comparable work on the
# same files: unzip of the runtime archive and a SHA-256 of every installed
# file's content with `openssl dgst -sha256` (SHA-NI where the processor has
# it), nothing else. Prints both times and the ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QOR_BUILD_DIR:-$root/build-bench}"
dist="$build/bin/qor_distribution"
tool="$build/bin/qor-release-tool"
[ -x "$tool" ] || tool="$root/build-test/bin/qor-release-tool"
if [ ! -x "$dist" ] || [ ! -x "$tool" ]; then
  echo "distribution_install: needs $dist and the release tool (make test builds it); skipped"
  exit 0
fi
seed=5152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-distribution-install
trap 'rm -rf "$work"' EXIT

mkfile() { mkdir -p "$(dirname "$1")"; head -c "$2" /dev/urandom > "$1"; }
mb=$((1024 * 1024))
mkfile "$work/src/host/dist/electron/main.js" $((20 * mb))
mkfile "$work/src/host/dist/electron/preload.js" $((5 * mb))
mkfile "$work/src/host/dist/renderer/index.html" $((15 * mb))
mkfile "$work/src/host/provider/qor-orchestrator-provider.exe" $((30 * mb))
mkfile "$work/src/host/bootstrap/app.asar" $((10 * mb))
mkfile "$work/src/wyk/ui/wyk-entry.js" $((25 * mb))
mkfile "$work/src/wyk/ui/style.css" $((5 * mb))
mkfile "$work/src/wyk/provider/qor-wyk-provider.exe" $((30 * mb))
mkfile "$work/src/runtime/electron.exe" $((40 * mb))
mkfile "$work/src/runtime/resources/default_app.asar" $((10 * mb))
mkfile "$work/src/runtime/LICENSE" $((5 * mb))
mkfile "$work/src/runtime/LICENSES.chromium.html" $((5 * mb))
"$tool" release --seed "$seed" --host "$work/src/host" --wyk "$work/src/wyk" --runtime "$work/src/runtime" \
  --output "$work/set" --version 1.0.0 >/dev/null
sync

now() { date +%s.%N; }
t0=$(now)
"$dist" install --headless --root "$work/root" --input "$work/set" >/dev/null
t1=$(now)
# The same files the install leaves: the unpacked runtime and the component
# files (which the install cuts from their packs).
mkdir -p "$work/base"
unzip -q "$work/set/runtime.zip" -d "$work/base/runtime"
find "$work/base" "$work/src/host" "$work/src/wyk" -type f -exec openssl dgst -sha256 {} + >/dev/null
t2=$(now)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  install = b - a; ossl = c - b;
  printf "install of 200 MiB payload: %.2f s; unzip + openssl dgst -sha256: %.2f s (ratio %.2f)\n", install, ossl, install / ossl
}'

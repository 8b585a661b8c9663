#!/usr/bin/env bash
# Expansion of a 1 GB, 5,000-entry archive beside `unzip -q`, and the digest
# of a 2 GB file beside `sha256sum`: wall time and peak memory of each, in
# one run on the same files. Goals: expansion within 1.5x of unzip, digest
# at least 0.9x sha256sum's throughput.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_warehouse_intake"
[ -x "$prog" ] || { echo "warehouse_intake: $prog not built"; exit 0; }
work="$(mktemp -d /tmp/qor-intake-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

python3 - "$work/src" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(5000):
    d = os.path.join(root, f"d{i % 50:02d}")
    os.makedirs(d, exist_ok=True)
    # Half random, half repeated text: about 2:1 under Deflate.
    chunk = os.urandom(100_000) + (b"warehouse intake benchmark line\n" * 3125)
    with open(os.path.join(d, f"f{i:04d}.bin"), "wb") as f:
        f.write(chunk)
PY
(cd "$work/src" && zip -q -r -1 "$work/archive.zip" .)
head -c 2147483648 /dev/urandom > "$work/blob.bin"
echo "archive: $(stat -c %s "$work/archive.zip") bytes packed, 5000 entries, $(du -sb "$work/src" | cut -f1) bytes unpacked"

mkdir "$work/unzip-out"
sync
/usr/bin/time -f "unzip -q:          %e s wall, peak %M KB" unzip -q "$work/archive.zip" -d "$work/unzip-out"
rm -rf "$work/unzip-out"
sync
QOR_BENCH_ZIP="$work/archive.zip" /usr/bin/time -f "expand_archive:    %e s wall (process), peak %M KB" \
  "$prog" --benchmark_filter=BM_ExpandArchive
/usr/bin/time -f "sha256sum:         %e s wall, peak %M KB" sha256sum "$work/blob.bin" >/dev/null
QOR_BENCH_BLOB="$work/blob.bin" /usr/bin/time -f "inspect_artifact:  %e s wall (process), peak %M KB" \
  "$prog" --benchmark_filter=BM_HashFile

#!/usr/bin/env bash
# Expansion of a 1 GB, 5,000-entry archive beside `unzip -q`, and the digest
# of a 2 GB file beside `openssl dgst -sha256` (SHA-NI where the processor
# has it): wall time and peak memory of each, in one run on the same files,
# and each ratio. Goals: expansion within 1.5x of unzip, digest at least 0.9x
# openssl's throughput.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_warehouse_intake"
[ -x "$prog" ] || { echo "warehouse_intake: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-intake-bench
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
timed() {  # label, command...: prints the wall time and peak, keeps the seconds in $last
  local label="$1"; shift
  /usr/bin/time -o "$work/time" -f "%e %M" "$@"
  read -r last peak < "$work/time"
  printf '%-36s %s s wall, peak %s KB\n' "$label" "$last" "$peak"
}
ratio() { printf '%-36s %.2f\n' "ratio $1" "$(echo "$2 / $3" | bc -l)"; }
timed "unzip -q:" unzip -q "$work/archive.zip" -d "$work/unzip-out"
unzip_s=$last
rm -rf "$work/unzip-out"
sync
timed "expand_archive (process):" env QOR_BENCH_ZIP="$work/archive.zip" "$prog" --benchmark_filter=BM_ExpandArchive
ratio "expand_archive / unzip:" "$last" "$unzip_s"
timed "openssl dgst -sha256:" openssl dgst -sha256 -out /dev/null "$work/blob.bin"
openssl_s=$last
timed "inspect_artifact (process):" env QOR_BENCH_BLOB="$work/blob.bin" "$prog" --benchmark_filter=BM_HashFile
ratio "inspect_artifact / openssl dgst:" "$last" "$openssl_s"

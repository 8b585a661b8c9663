#!/usr/bin/env bash
# The wait that makes a warehouse expansion durable, with and without another
# program writing to the same disk all the while: the expansion of an empty
# archive and of a 2,000-member one (16 KiB members in 40 folders), each run
# REPEAT times, wall time per run, in up to three columns run turn about on
# the same archives under the same load, so they compare like with like:
#   before      an earlier build of qor_bench_warehouse_intake named by
#               QOR_BENCH_BEFORE (left out when unset);
#   fsync each  this build, made to fsync every member and folder (its way on
#               file systems whose fsync commits only the file it is given),
#               with FSYNC_EACH=1 only: on a loaded disk its 2,000 device
#               flushes take minutes;
#   this build  as it runs on this disk's file system.
# The load is a `dd` that rewrites a 2 GiB file in the work folder in a loop
# (LOAD_MIB to change its size).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
after="$build/bench/qor_bench_warehouse_intake"
before="${QOR_BENCH_BEFORE:-}"
repeat="${REPEAT:-5}"
fsync_each="${FSYNC_EACH:-0}"
load_mib="${LOAD_MIB:-2048}"
[ -x "$after" ] || { echo "warehouse_expand_flush: $after not built"; exit 0; }
# The benchmark makes its scratch folder in the work folder, so the load and
# the expansion share one disk.
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-expand-flush
loader=""
cleanup() {
  [ -n "$loader" ] && kill "$loader" 2>/dev/null && wait "$loader" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

python3 - "$work" <<'PY'
import os, sys, zipfile
work = sys.argv[1]
with zipfile.ZipFile(os.path.join(work, "empty.zip"), "w"):
    pass
with zipfile.ZipFile(os.path.join(work, "members.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for i in range(2000):
        z.writestr(f"d{i % 40:02d}/f{i:04d}.bin", os.urandom(8192) + b"x" * 8192)
PY

# One expansion: prints its wall time in milliseconds.
run_once() {  # program, archive, fsync each (0 or 1)
  QOR_BENCH_FSYNC_EACH="$3" QOR_BENCH_ZIP="$2" "$1" --benchmark_filter=BM_ExpandArchive --benchmark_format=csv \
    2>/dev/null | awk -F, '/^"BM_ExpandArchive/ { printf "%.0f", $3 }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# REPEAT runs of each column, turn about; prints the median of each and its runs.
compare() {  # label, archive
  local b=() e=() a=() i
  for ((i = 0; i < repeat; ++i)); do
    [ -n "$before" ] && b+=("$(run_once "$before" "$2" 0)")
    [ "$fsync_each" = 1 ] && e+=("$(run_once "$after" "$2" 1)")
    a+=("$(run_once "$after" "$2" 0)")
  done
  printf '%-28s' "$1"
  [ -n "$before" ] && printf ' before %6s ms (%s) |' "$(median "${b[@]}")" "${b[*]}"
  [ "$fsync_each" = 1 ] && printf ' fsync each %6s ms (%s) |' "$(median "${e[@]}")" "${e[*]}"
  printf ' this build %6s ms (%s)\n' "$(median "${a[@]}")" "${a[*]}"
}

echo "expansion wall time, median of $repeat runs (each run in brackets)"
sync
compare "empty archive, no dd:" "$work/empty.zip"
compare "2,000 members, no dd:" "$work/members.zip"

(
  trap 'kill "$dd" 2>/dev/null; exit 0' TERM
  while :; do
    dd if=/dev/zero of="$work/load.bin" bs=1M count="$load_mib" conv=notrunc status=none &
    dd=$!
    wait "$dd"
  done
) &
loader=$!
sleep 3  # let the load's dirty pages build up
compare "empty archive, dd writing:" "$work/empty.zip"
compare "2,000 members, dd writing:" "$work/members.zip"

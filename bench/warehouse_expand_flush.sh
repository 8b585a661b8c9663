#!/usr/bin/env bash
# The wait that makes a warehouse expansion durable, on an idle disk and on a
# disk that another program keeps writing to: the expansion of an empty
# archive and of a 2,000-member one (16 KiB members in 40 folders), each run
# REPEAT times, wall time per run. With QOR_BENCH_BEFORE naming an earlier
# build of qor_bench_warehouse_intake, that build runs beside this one, turn
# about, on the same archives and under the same load, so the two columns
# compare like with like. The load is a `dd` that rewrites a 2 GiB file in
# the work folder in a loop (LOAD_MIB to change its size).
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
after="$build/bench/qor_bench_warehouse_intake"
before="${QOR_BENCH_BEFORE:-}"
repeat="${REPEAT:-5}"
load_mib="${LOAD_MIB:-2048}"
[ -x "$after" ] || { echo "warehouse_expand_flush: $after not built"; exit 0; }
# The work folder lies on the disk the build tree is on; the benchmark makes
# its scratch folder below TMPDIR, so the load and the expansion share it.
work="$(mktemp -d "$build/qor-expand-flush-XXXXXX")"
export TMPDIR="$work"
loader=""
cleanup() {
  [ -n "$loader" ] && kill "$loader" 2>/dev/null && wait "$loader" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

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
run_once() {  # program, archive
  QOR_BENCH_ZIP="$2" "$1" --benchmark_filter=BM_ExpandArchive --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_ExpandArchive/ { printf "%.0f", $3 }'
}

# REPEAT runs of each program, turn about; prints the median of each.
compare() {  # label, archive
  local a=() b=() i
  for ((i = 0; i < repeat; ++i)); do
    [ -n "$before" ] && b+=("$(run_once "$before" "$2")")
    a+=("$(run_once "$after" "$2")")
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  if [ -n "$before" ]; then
    printf '%-34s before %6s ms (runs: %s)   after %6s ms (runs: %s)\n' "$1" "$(median "${b[@]}")" "${b[*]}" \
      "$(median "${a[@]}")" "${a[*]}"
  else
    printf '%-34s %6s ms (runs: %s)\n' "$1" "$(median "${a[@]}")" "${a[*]}"
  fi
}

echo "expansion wall time, median of $repeat runs$([ -n "$before" ] && echo ", before and after side by side")"
sync
compare "empty archive, idle disk:" "$work/empty.zip"
compare "2,000 members, idle disk:" "$work/members.zip"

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

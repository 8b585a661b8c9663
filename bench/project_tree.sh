#!/usr/bin/env bash
# Fingerprints and a snapshot of a generated project (by default 20,000 files,
# about 1 GB) beside the shell's tools on the same tree, in one run:
# `openssl dgst -sha256` of every file against the fingerprints (each reads
# every byte once; openssl uses the processor's SHA instructions where it has
# them, which coreutils' sha256sum does not) and `cp -a` of the tree against
# the snapshot (a copy of every file), each with its ratio.
# bench/project_fingerprint.sh gives each fingerprint beside the anchor of
# its own kind (openssl on as many processes as hashing threads, for one).
# QOR_BENCH_FILES and QOR_BENCH_FILE_BYTES choose a smaller project.
# QOR_BENCH_BEFORE="<label>=<program> ..." names builds of this benchmark
# from other commits: the snapshot is then also taken by each of them beside
# this one and `cp -a`, in three rounds of rotating order on the same tree,
# and the median of each is printed with its ratios.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_project_tree"
[ -x "$prog" ] || { echo "project_tree: $prog not built"; exit 0; }
files="${QOR_BENCH_FILES:-20000}"
file_bytes="${QOR_BENCH_FILE_BYTES:-52429}"
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-tree-bench
trap 'rm -rf "$work"' EXIT

python3 "$(dirname "$0")/project_files.py" "$work/project" "$files" "$file_bytes"
echo "project: $(find "$work/project" -type f | wc -l) files, $(du -sb "$work/project" | cut -f1) bytes"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
sync
cd "$work/project"
openssl_one=$(seconds sh -c 'find Assets Packages ProjectSettings -type f -print0 | xargs -0 openssl dgst -sha256')
find_printf=$(seconds sh -c "find Assets Packages ProjectSettings -type f -printf '%s %T@ %p\n'")
cd - >/dev/null
copy=$(seconds cp -a "$work/project" "$work/cp-copy")
rm -rf "$work/cp-copy"
sync
QOR_BENCH_PROJECT="$work/project" "$prog" --benchmark_filter=-RestoreFileSteps --benchmark_out="$work/bench.json" \
  --benchmark_out_format=json >/dev/null 2>&1
python3 "$(dirname "$0")/ratios.py" "$work/bench.json" \
  "BM_FingerprintV1=openssl dgst -sha256, 1 process=$openssl_one" \
  "BM_FingerprintV1Remembered=find -printf=$find_printf" \
  "BM_FingerprintV2Cold=openssl dgst -sha256, 1 process=$openssl_one" \
  "BM_FingerprintV2Warm=find -printf=$find_printf" \
  "BM_CreateSnapshot=cp -a of the tree=$copy"

[ -n "${QOR_BENCH_BEFORE:-}" ] || exit 0
labels=(now); progs=("$prog")
for spec in $QOR_BENCH_BEFORE; do labels+=("${spec%%=*}"); progs+=("${spec#*=}"); done
declare -A taken
snapshot_once() {  # program: the seconds of one snapshot
  QOR_BENCH_PROJECT="$work/project" "$1" --benchmark_filter='^BM_CreateSnapshot/' --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
if b.get("error_occurred"): raise SystemExit(b.get("error_message", ""))
print(b["real_time"] / 1000)'
}
count=${#progs[@]}
for round in 1 2 3; do
  for ((k = 0; k <= count; k++)); do
    i=$(( (k + round) % (count + 1) ))
    sync
    if [ "$i" = "$count" ]; then
      taken[cp]+="$(seconds cp -a "$work/project" "$work/cp-copy") "; rm -rf "$work/cp-copy"
    else
      taken[$i]+="$(snapshot_once "${progs[$i]}") "
    fi
  done
done
median() { printf '%s\n' $1 | sort -g | sed -n 2p; }
cp_median=$(median "${taken[cp]}")
now_median=$(median "${taken[0]}")
echo "snapshot side by side (median of 3 rounds; cp -a of the tree ${cp_median} s)"
for ((i = 0; i < count; i++)); do
  m=$(median "${taken[$i]}")
  printf '  %-24s %7.3f s   ratio to cp -a %5.2f   now / this %5.2f   (%s)\n' "${labels[$i]}" "$m" \
    "$(echo "$m / $cp_median" | bc -l)" "$(echo "$now_median / $m" | bc -l)" "${taken[$i]}"
done

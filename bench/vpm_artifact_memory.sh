#!/usr/bin/env bash
# Peak resident memory and time of a local VPM artifact of a package of a few
# large incompressible files (QOR_BENCH_VPM_LARGE_FILES, default 8, of
# QOR_BENCH_VPM_LARGE_MB MiB each, default 64) beside `zip -6 -r` of the same
# folder, every run on the cores the caller gave (its own affinity, as
# `taskset` sets it; QOR_BENCH_CPUS, when set, narrows them), in one run,
# alternating, QOR_BENCH_ROUNDS times (default 3). QOR_BENCH_BEFORE may
# name a second build of bench/qor_bench_material_pipeline, run alternately
# with this one. Prints each run's time and peak resident memory, then each
# best time, its ratio to zip's best and the largest peak.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_material_pipeline"
[ -x "$prog" ] || { echo "vpm_artifact_memory: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-vpm-artifact-memory
trap 'rm -rf "$work"' EXIT
files="${QOR_BENCH_VPM_LARGE_FILES:-8}"
mb="${QOR_BENCH_VPM_LARGE_MB:-64}"
cpus="${QOR_BENCH_CPUS:-}"
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
rounds="${QOR_BENCH_ROUNDS:-3}"

mkdir -p "$work/vpm/Runtime/Textures" "$work/out"
printf '{"name":"com.nw-d.qor.local.bench","version":"0.1.0"}' > "$work/vpm/package.json"
for i in $(seq 1 "$files"); do
  head -c "$((mb << 20))" /dev/urandom > "$work/vpm/Runtime/Textures/Large$i.png"
done
echo "package folder: $(du -sb "$work/vpm" | cut -f1) bytes in $(find "$work/vpm" -type f | wc -l) files;" \
     "cores $(taskset -pc $$ | sed 's/.*: //')${cpus:+, narrowed to $cpus}, load $(cut -d' ' -f1-3 /proc/loadavg)"

# Prints "<seconds> <peak KiB>" of the command.
measure() { /usr/bin/time -f '%e %M' -o "$work/time" "${pin[@]}" "$@" >/dev/null 2>&1; cat "$work/time"; }
declare -A best peak
note() {  # which seconds kib
  printf 'round %d  %-18s %6.2f s  peak %5d MiB\n' "$round" "$1" "$2" "$(($3 / 1024))"
  if [ -z "${best[$1]:-}" ] || (( $(echo "$2 < ${best[$1]}" | bc) )); then best[$1]=$2; fi
  if [ -z "${peak[$1]:-}" ] || (( $3 > ${peak[$1]} )); then peak[$1]=$3; fi
}
for round in $(seq 1 "$rounds"); do
  sync
  read -r t m < <(measure bash -c "cd '$work/vpm' && zip -q -6 -r '$work/out/baseline.zip' .")
  rm -f "$work/out/baseline.zip"
  note "zip -6 -r" "$t" "$m"
  for which in ${QOR_BENCH_BEFORE:+before} now; do
    p="$prog"; [ "$which" = before ] && p="$QOR_BENCH_BEFORE"
    sync
    read -r t m < <(measure env QOR_BENCH_VPM_FOLDER="$work/vpm" QOR_BENCH_WORK="$work/out" "$p" \
                      --benchmark_filter='^Artifact/')
    note "artifact ($which)" "$t" "$m"
  done
done
for which in ${QOR_BENCH_BEFORE:+before} now; do
  printf 'best: artifact (%s) %.2f s, zip -6 -r %.2f s, ratio %.2f, peak %d MiB\n' "$which" \
    "${best["artifact ($which)"]}" "${best["zip -6 -r"]}" \
    "$(echo "${best["artifact ($which)"]} / ${best["zip -6 -r"]}" | bc -l)" "$((${peak["artifact ($which)"]} / 1024))"
done

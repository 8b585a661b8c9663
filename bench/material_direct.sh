#!/usr/bin/env bash
# A direct material run (digest, staging import, materialisation through the
# stand-in editor) of one generated avatar package (QOR_BENCH_AVATAR_MB,
# default 190, in QOR_BENCH_AVATAR_ASSETS, default 2,000 assets) beside
# `openssl dgst -sha256` + `tar xzf` of the same bytes, in one run,
# alternating, QOR_BENCH_ROUNDS times (default 3). QOR_BENCH_BEFORE may name
# a second build folder (holding bench/qor_bench_material_pipeline and
# bin/unity-standin, or both side by side), run alternately with this one.
# Prints each time and the ratio of each best time to the anchor's best.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_material_pipeline"
[ -x "$prog" ] || { echo "material_direct: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-material-direct
trap 'rm -rf "$work"' EXIT
rounds="${QOR_BENCH_ROUNDS:-3}"
python3 "$(dirname "$0")/material_source.py" "$work" "${QOR_BENCH_AVATAR_MB:-190}" "${QOR_BENCH_AVATAR_ASSETS:-2000}" 1 1
rm -rf "$work/source/Outfits" "$work/vpm"
package="$work/source/Avatar/Avatar.unitypackage"
echo "package: $(stat -c %s "$package") bytes, $(tar tzf "$package" | grep -c '/pathname$') assets;" \
     "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/out"

find_in() {  # folder, program name
  for p in "$1/bench/$2" "$1/bin/$2" "$1/$2"; do [ -x "$p" ] && { echo "$p"; return; }; done
  echo "material_direct: no $2 in $1" >&2; exit 1
}
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
anchor() {
  mkdir -p "$work/out/tar"
  openssl dgst -sha256 "$package" && tar xzf "$package" -C "$work/out/tar"
}
direct() {  # build folder: the run's own seconds (the benchmark's set-up, an inspection, left out)
  rm -rf "$work/out/target"
  QOR_BENCH_STANDIN="$(realpath "$(find_in "$1" unity-standin)")" QOR_BENCH_SOURCE="$work/source" QOR_BENCH_WORK="$work/out" \
    "$(find_in "$1" qor_bench_material_pipeline)" --benchmark_filter='^DirectImport/' 2>/dev/null |
    awk '/^DirectImport/ { print $2 / 1000 }'
}
declare -A best
record() {  # name, seconds
  printf 'round %d  %-28s %6.2f s\n' "$round" "$1" "$2"
  if [ -z "${best[$1]:-}" ] || (( $(echo "$2 < ${best[$1]}" | bc) )); then best[$1]=$2; fi
}
for round in $(seq 1 "$rounds"); do
  sync; record "openssl dgst + tar xzf" "$(seconds anchor)"; rm -rf "$work/out/tar"
  if [ -n "${QOR_BENCH_BEFORE:-}" ]; then sync; record "direct run (before)" "$(direct "$QOR_BENCH_BEFORE")"; fi
  sync; record "direct run (now)" "$(direct "$build")"
done
for name in ${QOR_BENCH_BEFORE:+"direct run (before)"} "direct run (now)"; do
  printf 'best: %s %.2f s, openssl dgst + tar xzf %.2f s, ratio %.2f\n' "$name" "${best[$name]}" \
    "${best["openssl dgst + tar xzf"]}" "$(echo "${best[$name]} / ${best["openssl dgst + tar xzf"]}" | bc -l)"
done

#!/usr/bin/env bash
# The material pipeline on a generated, realistic avatar source, beside the
# shell's tools on the same files, in one run:
#   inspection of the source (avatar package + three outfits)  vs  openssl dgst -sha256 + tar tzf of each package;
#   staging import of the avatar package, streamed and whole-entry (the
#   import before it streamed), time and peak memory             vs  tar xzf;
#   a local VPM artifact of a package folder                      vs  zip -6 -r;
#   direct import and a local VPM attempt of the whole source through the
#   stand-in editor (QOR_BENCH_STANDIN, default <build>/bin/unity-standin)
#                                                                 vs  openssl dgst -sha256 + tar xzf of every package.
# The hashing anchor is openssl (SHA-NI where the processor has it); each
# measurement after its anchor prints its ratio to it.
# Sizes (MB) default to the realistic source: QOR_BENCH_AVATAR_MB=250 with
# QOR_BENCH_AVATAR_ASSETS=3000, QOR_BENCH_OUTFIT_MB=30 (three outfits),
# QOR_BENCH_VPM_MB=200. Each measurement is its own process, so each peak is
# its own. The /usr/bin/time peak of a benchmark process is the larger of its
# own and its children's (the stand-in editor runs); the program prints both
# apart as provider_peak_MB and children_peak_MB on its line.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_material_pipeline"
[ -x "$prog" ] || { echo "material_pipeline: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-material-bench
trap 'rm -rf "$work"' EXIT
avatar_mb="${QOR_BENCH_AVATAR_MB:-250}"
avatar_assets="${QOR_BENCH_AVATAR_ASSETS:-3000}"
outfit_mb="${QOR_BENCH_OUTFIT_MB:-30}"
vpm_mb="${QOR_BENCH_VPM_MB:-200}"

python3 "$(dirname "$0")/material_source.py" "$work" "$avatar_mb" "$avatar_assets" "$outfit_mb" "$vpm_mb"
echo "source: $(find "$work/source" -name '*.unitypackage' | wc -l) packages, $(du -sb "$work/source" | cut -f1) bytes;" \
     "avatar package $(stat -c %s "$work/source/Avatar/Avatar.unitypackage") bytes;" \
     "package folder $(du -sb "$work/vpm" | cut -f1) bytes in $(find "$work/vpm" -type f | wc -l) files"

last=""    # wall seconds of the last measurement
anchor=""  # wall seconds of the last anchor
measure() {  # label, command...
  local label="$1"; shift
  sync
  /usr/bin/time -o "$work/time" -f "%e %M" "$@" | grep -E "^(Inspect|Stage|Artifact|DirectImport|LocalVpm)" || true
  read -r last peak < "$work/time"
  printf '%-36s %s s wall, peak %s KB%s\n' "$label" "$last" "$peak" \
    "$([ -n "$anchor" ] && printf ', %.2fx the anchor' "$(echo "$last / $anchor" | bc -l)")"
}
anchor_measure() {  # label, command...: an anchor for the measurements after it
  anchor=""
  measure "$@"
  anchor="$last"
}
run_bench() {  # label, benchmark name
  measure "$1" env QOR_BENCH_STANDIN="${QOR_BENCH_STANDIN:-$(realpath "$build")/bin/unity-standin}" QOR_BENCH_SOURCE="$work/source" QOR_BENCH_PACKAGE="$work/source/Avatar/Avatar.unitypackage" \
    QOR_BENCH_VPM_FOLDER="$work/vpm" QOR_BENCH_WORK="$work/out" "$prog" --benchmark_filter="^$2/"
}
mkdir -p "$work/out"
packages=$(find "$work/source" -name '*.unitypackage' | sort | tr '\n' ' ')
anchor_measure "openssl dgst + tar tzf" bash -c "openssl dgst -sha256 $packages >/dev/null && for p in $packages; do tar tzf \"\$p\" >/dev/null; done"
run_bench "inspection" Inspect
mkdir -p "$work/out/tar"
anchor_measure "tar xzf (avatar package)" tar xzf "$work/source/Avatar/Avatar.unitypackage" -C "$work/out/tar"
rm -rf "$work/out/tar"
run_bench "staging, streamed (after)" StageStreamed
run_bench "staging, whole entries (before)" StageWholeEntry
anchor_measure "zip -6 -r" bash -c "cd '$work/vpm' && zip -q -6 -r '$work/out/baseline.zip' ."
rm -f "$work/out/baseline.zip"
run_bench "local VPM artifact" Artifact
mkdir -p "$work/out/tar"
anchor_measure "openssl dgst + tar xzf (all packages)" bash -c "openssl dgst -sha256 $packages >/dev/null && for p in $packages; do tar xzf \"\$p\" -C '$work/out/tar'; done"
rm -rf "$work/out/tar"
run_bench "direct import (stand-in editor)" DirectImport
rm -rf "$work/out/target"
run_bench "local VPM attempt (stand-in editor)" LocalVpm

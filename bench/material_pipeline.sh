#!/usr/bin/env bash
# The material pipeline on a generated, realistic avatar source, beside the
# shell's tools on the same files, in one run:
#   inspection of the source (avatar package + three outfits)  vs  sha256sum + tar tzf of each package;
#   staging import of the avatar package, streamed and whole-entry (the
#   import before it streamed), time and peak memory             vs  tar xzf;
#   a local VPM artifact of a package folder                      vs  zip -6 -r;
#   direct import and a local VPM attempt of the whole source through the
#   stand-in editor (QOR_BENCH_STANDIN, default <build>/bin/unity-standin)
#                                                                 vs  tar xzf + sha256sum of every package.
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
work="$(mktemp -d "${QOR_BENCH_TMP:-/tmp}/qor-material-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
avatar_mb="${QOR_BENCH_AVATAR_MB:-250}"
avatar_assets="${QOR_BENCH_AVATAR_ASSETS:-3000}"
outfit_mb="${QOR_BENCH_OUTFIT_MB:-30}"
vpm_mb="${QOR_BENCH_VPM_MB:-200}"

python3 "$(dirname "$0")/material_source.py" "$work" "$avatar_mb" "$avatar_assets" "$outfit_mb" "$vpm_mb"
echo "source: $(find "$work/source" -name '*.unitypackage' | wc -l) packages, $(du -sb "$work/source" | cut -f1) bytes;" \
     "avatar package $(stat -c %s "$work/source/Avatar/Avatar.unitypackage") bytes;" \
     "package folder $(du -sb "$work/vpm" | cut -f1) bytes in $(find "$work/vpm" -type f | wc -l) files"

measure() {  # label, command...
  local label="$1"; shift
  sync
  /usr/bin/time -f "$(printf '%-34s' "$label") %e s wall, peak %M KB" "$@" | grep -E "^(Inspect|Stage|Artifact|DirectImport|LocalVpm)" || true
}
run_bench() {  # label, benchmark name
  measure "$1" env QOR_BENCH_STANDIN="${QOR_BENCH_STANDIN:-$(realpath "$build")/bin/unity-standin}" QOR_BENCH_SOURCE="$work/source" QOR_BENCH_PACKAGE="$work/source/Avatar/Avatar.unitypackage" \
    QOR_BENCH_VPM_FOLDER="$work/vpm" QOR_BENCH_WORK="$work/out" "$prog" --benchmark_filter="^$2/"
}
mkdir -p "$work/out"
packages=$(find "$work/source" -name '*.unitypackage' | sort | tr '\n' ' ')
measure "sha256sum + tar tzf" bash -c "sha256sum $packages >/dev/null && for p in $packages; do tar tzf \"\$p\" >/dev/null; done"
run_bench "inspection" Inspect
mkdir -p "$work/out/tar"
measure "tar xzf (avatar package)" tar xzf "$work/source/Avatar/Avatar.unitypackage" -C "$work/out/tar"
rm -rf "$work/out/tar"
run_bench "staging, streamed (after)" StageStreamed
run_bench "staging, whole entries (before)" StageWholeEntry
measure "zip -6 -r" bash -c "cd '$work/vpm' && zip -q -6 -r '$work/out/baseline.zip' ."
rm -f "$work/out/baseline.zip"
run_bench "local VPM artifact" Artifact
mkdir -p "$work/out/tar"
measure "tar xzf + sha256sum (all packages)" bash -c "sha256sum $packages >/dev/null && for p in $packages; do tar xzf \"\$p\" -C '$work/out/tar'; done"
rm -rf "$work/out/tar"
run_bench "direct import (stand-in editor)" DirectImport
rm -rf "$work/out/target"
run_bench "local VPM attempt (stand-in editor)" LocalVpm

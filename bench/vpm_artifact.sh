#!/usr/bin/env bash
# A local VPM artifact of a generated package folder shaped like a bought
# asset (QOR_BENCH_VPM_MB, default 300 MB, in QOR_BENCH_VPM_FILES, default
# 1,695 files: mostly incompressible textures, plus text assets of mixed
# sizes) beside `zip -6 -r` of the same folder, in one run, alternating,
# QOR_BENCH_ROUNDS times (default 3). QOR_BENCH_BEFORE may name a second
# build of bench/qor_bench_material_pipeline, run alternately with this one.
# Prints each time and the ratio of each best time to zip's best.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
prog="$build/bench/qor_bench_material_pipeline"
[ -x "$prog" ] || { echo "vpm_artifact: $prog not built"; exit 0; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-vpm-artifact
trap 'rm -rf "$work"' EXIT
mb="${QOR_BENCH_VPM_MB:-300}"
count="${QOR_BENCH_VPM_FILES:-1695}"
rounds="${QOR_BENCH_ROUNDS:-3}"

python3 - "$work/vpm" "$mb" "$count" <<'PY'
import json, os, random, sys
root, mb, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
os.makedirs(root)
with open(os.path.join(root, "package.json"), "w") as f:
    json.dump({"name": "com.nw-d.qor.local.bench", "version": "0.1.0"}, f)
textures = max(1, count // 14)
texts = max(0, count - 1 - textures)
text_total = mb * (1 << 20) * 8 // 100
line = b"  m_Color: {r: 1, g: 0.5, b: 0.25, a: 1}\n  m_Float: 0.75\n"
for i in range(texts):
    size = rng.randint(200, 2 * text_total // max(1, texts))
    d = os.path.join(root, "Runtime", "Materials", f"M{i // 100:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"Material{i:04d}.mat"), "wb") as f:
        f.write((b"m_Name: Material%d\n" % i + line * (size // len(line) + 1))[:size])
tex_total = mb * (1 << 20) - text_total
for i in range(textures):
    size = rng.randint(tex_total // textures // 2, 3 * tex_total // textures // 2)
    d = os.path.join(root, "Runtime", "Textures", f"T{i // 25:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"Texture{i:03d}.png"), "wb") as f:
        f.write(rng.randbytes(size))
PY
echo "package folder: $(du -sb "$work/vpm" | cut -f1) bytes in $(find "$work/vpm" -type f | wc -l) files;" \
     "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/out"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
artifact() {  # program
  env QOR_BENCH_VPM_FOLDER="$work/vpm" QOR_BENCH_WORK="$work/out" "$1" --benchmark_filter='^Artifact/' >/dev/null 2>&1
}
best_zip=""
declare -A best
for round in $(seq 1 "$rounds"); do
  sync
  t=$(seconds bash -c "cd '$work/vpm' && zip -q -6 -r '$work/out/baseline.zip' .")
  rm -f "$work/out/baseline.zip"
  printf 'round %d  zip -6 -r            %6.2f s\n' "$round" "$t"
  if [ -z "$best_zip" ] || (( $(echo "$t < $best_zip" | bc) )); then best_zip=$t; fi
  for which in ${QOR_BENCH_BEFORE:+before} now; do
    p="$prog"; [ "$which" = before ] && p="$QOR_BENCH_BEFORE"
    sync
    t=$(seconds artifact "$p")
    printf 'round %d  artifact (%-6s)    %6.2f s\n' "$round" "$which" "$t"
    if [ -z "${best[$which]:-}" ] || (( $(echo "$t < ${best[$which]}" | bc) )); then best[$which]=$t; fi
  done
done
for which in ${QOR_BENCH_BEFORE:+before} now; do
  printf 'best: artifact (%s) %.2f s, zip -6 -r %.2f s, ratio %.2f\n' "$which" "${best[$which]}" "$best_zip" \
    "$(echo "${best[$which]} / $best_zip" | bc -l)"
done

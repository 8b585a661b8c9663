# Sourced by every benchmark script once it has set `build` (its build tree):
# the one rule for where benchmarks work. `bench_work_folder <name>` makes the
# script's work folder <name>-XXXXXX in QOR_BENCH_TMP (by default bench-tmp in
# the build tree), sets `work` to it and points QOR_BENCH_TMP and TMPDIR
# there, so the programs and the Python it starts work inside it as well. The
# script removes `work` when it ends (its EXIT trap).
bench_work_folder() {
  local parent="${QOR_BENCH_TMP:-$build/bench-tmp}"
  mkdir -p "$parent"
  work="$(mktemp -d "$parent/$1-XXXXXX")"
  export QOR_BENCH_TMP="$work" TMPDIR="$work"
}

// Single-row commits (WAL, synchronous = FULL, one prepared INSERT each in
// its own transaction) through this program's VFS beside SQLite's own
// "unix" VFS, in the same run: 100 and 1,000 commits on a new database in a
// folder of its own, the two VFSs taking turns pair by pair (15 pairs; 1 in a
// smoke run). Reported: the median time of each, the median of the pairs'
// ratios (ours / SQLite's own) with their range, and the median CPU time of
// the commits of each (the syncs, which dominate the time and vary with
// the disk, take little CPU: this is what the VFS itself adds).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_inputs.h"
#include "support/fs/beneath_root.h"
#include "support/sqlite/sqlite.h"

namespace qor_bench_sqlite_vfs_commits {
namespace {

namespace fs = std::filesystem;
namespace sq = qor::support::sqlite;

double cpu_now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds `commits` single-row commits took on a new database in `folder`,
// through ours or SQLite's own VFS (their CPU seconds in `cpu`); negative
// when a step failed.
double commit_seconds(const fs::path& folder, bool ours, int commits, double& cpu) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::optional<qor::support::BeneathDir> root;
  std::optional<sq::Database> held;
  sqlite3* db = nullptr;
  if (ours) {
    auto opened_root = qor::support::BeneathDir::open_root(qor::support::RootName::named(folder));
    if (!opened_root) return -1;
    root = std::move(*opened_root);
    auto opened = sq::Database::open(*root, "c.db");
    if (!opened) return -1;
    held = std::move(*opened);
    db = held->raw();
  } else if (sqlite3_open_v2((folder / "c.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") !=
             SQLITE_OK) {
    sqlite3_close_v2(db);
    return -1;
  }
  double seconds = -1;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; CREATE TABLE t(v INTEGER)", nullptr,
                   nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1)", -1, &insert, nullptr) == SQLITE_OK) {
    const auto began = std::chrono::steady_clock::now();
    const double cpu_began = cpu_now();
    bool ok = true;
    for (int i = 0; i < commits && ok; ++i) {
      sqlite3_bind_int(insert, 1, i);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    if (ok) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      cpu = cpu_now() - cpu_began;
    }
  }
  sqlite3_finalize(insert);
  if (!ours) sqlite3_close_v2(db);
  held.reset();
  fs::remove_all(folder);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

void BM_SingleRowCommitsOursBesideSqlitesOwn(benchmark::State& state) {
  const int commits = qor_bench::sized(static_cast<int>(state.range(0)), 5);
  const fs::path folder = fs::temp_directory_path() / ("qor-bench-vfs-commits-" + std::to_string(::getpid()));
  std::vector<double> ours, theirs, ratios, ours_cpu, theirs_cpu;
  for (auto _ : state) {
    // Who goes first alternates, so neither always meets a warm cache.
    const bool ours_first = ours.size() % 2 == 0;
    double a_cpu = 0, b_cpu = 0;
    const double a = commit_seconds(folder, ours_first, commits, a_cpu);
    const double b = commit_seconds(folder, !ours_first, commits, b_cpu);
    if (a < 0 || b < 0) {
      state.SkipWithError("a commit failed");
      return;
    }
    const double o = ours_first ? a : b;
    const double t = ours_first ? b : a;
    ours.push_back(o);
    theirs.push_back(t);
    ratios.push_back(o / t);
    ours_cpu.push_back(ours_first ? a_cpu : b_cpu);
    theirs_cpu.push_back(ours_first ? b_cpu : a_cpu);
  }
  state.counters["ours_ms"] = median(ours) * 1000;
  state.counters["sqlite_own_ms"] = median(theirs) * 1000;
  state.counters["ratio"] = median(ratios);
  state.counters["ours_cpu_ms"] = median(ours_cpu) * 1000;
  state.counters["sqlite_own_cpu_ms"] = median(theirs_cpu) * 1000;
  state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_SingleRowCommitsOursBesideSqlitesOwn)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(qor_bench::sized(15, 1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qor_bench_sqlite_vfs_commits

// Project tree fingerprints (version 1, version 2 without and with its cache)
// and a project snapshot of the project named by QOR_BENCH_PROJECT over the
// scopes Assets, Packages and ProjectSettings. bench/project_tree.sh makes
// the project and runs this beside `openssl dgst -sha256` of its files and `cp -a` of
// its tree; without the variable nothing runs. With QOR_BENCH_EVICT set each
// timed pass starts with the project's file bytes out of the page cache
// ("drop": the whole page, inode and directory caches, which needs root).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/bench_inputs.h"
#include "orchestrator/project_fingerprint.h"
#include "orchestrator/project_snapshot.h"
#include "provider-host/wyk_production_adapter/work_scene_ops.h"

namespace {

namespace fs = std::filesystem;
using namespace qor::orchestrator;

const std::vector<std::string> kBenchScopes = {"Assets", "Packages", "ProjectSettings"};

const char* bench_project(benchmark::State&) {
  const char* project = std::getenv("QOR_BENCH_PROJECT");
  return project;
}

// Puts the project's file bytes out of the page cache when QOR_BENCH_EVICT
// asks for it: every file's pages, or with "drop" every cache of the machine.
void evict_when_asked(benchmark::State& state, const char* project) {
  const char* evict = std::getenv("QOR_BENCH_EVICT");
  if (evict == nullptr || *evict == '\0') return;
  state.PauseTiming();
  ::sync();
  if (std::string_view(evict) == "drop") {
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
  } else {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(project, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
  state.ResumeTiming();
}

void report(benchmark::State& state, const FingerprintOutcome& outcome) {
  if (!outcome) state.SkipWithError(outcome.error().message.c_str());
  else if (!outcome->has_value()) state.SkipWithError("the project is missing");
}

void BM_FingerprintV1(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  for (auto _ : state) {
    evict_when_asked(state, project);
    auto outcome = project_tree_fingerprint_v1(qor::support::RootName::named(project), kBenchScopes);
    report(state, outcome);
  }
}

// Version 1 of a project unchanged since it was last read in full.
void BM_FingerprintV1Remembered(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  report(state, remembered_project_tree_fingerprint_v1(qor::support::RootName::named(project), kBenchScopes));
  for (auto _ : state) {
    auto outcome = remembered_project_tree_fingerprint_v1(qor::support::RootName::named(project), kBenchScopes);
    report(state, outcome);
  }
}

void BM_FingerprintV2Cold(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(fs::path(project) / ".qor/fingerprint-cache.json");
    state.ResumeTiming();
    evict_when_asked(state, project);
    auto outcome = cached_project_fingerprint(qor::support::RootName::named(project), kBenchScopes);
    report(state, outcome);
  }
}

void BM_FingerprintV2Warm(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  report(state, cached_project_fingerprint(qor::support::RootName::named(project), kBenchScopes));  // fills the cache
  for (auto _ : state) {
    evict_when_asked(state, project);
    auto outcome = cached_project_fingerprint(qor::support::RootName::named(project), kBenchScopes);
    report(state, outcome);
  }
}

qor::support::BeneathDir bench_opened(const fs::path& folder) {
  return qor::support::BeneathDir::open_root(qor::support::RootName::named(folder)).value();
}

void BM_CreateSnapshot(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  for (auto _ : state) {
    auto stored = create_project_snapshot(bench_opened(project), "bench", kBenchScopes);
    if (!stored) state.SkipWithError(stored.error().message.c_str());
    state.PauseTiming();
    (void)remove_directory_tree(bench_opened(fs::path(project) / ".qor/snapshots"), "bench");
    state.ResumeTiming();
  }
}

// The file steps of a version restore that changes nothing in Unity, as the
// line runs them through the production adapter: the review's fingerprint,
// the protecting snapshot, the reinspection's fingerprint and the pruning of
// the snapshot the previous restore left (one is made before timing, as the
// line always holds the last one). With the argument 1 each pass ends with
// sync(2), so the copy's and the removal's writes are on disk when it stops.
void BM_RestoreFileSteps(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  auto fail = [&](const qor::orchestrator::AppErrorV1& error) { state.SkipWithError(error.code.c_str()); };
  auto opened = qor::support::BeneathDir::open_root(qor::support::RootName::named(project));
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  const qor::support::BeneathDir& work = *opened;
  auto kept = qor::host::protect_work_project(work);
  if (!kept) return fail(kept.error());
  if (auto filled = qor::host::work_project_fingerprint(work, false); !filled) return fail(filled.error());
  ::sync();
  for (auto _ : state) {
    if (auto reviewed = qor::host::work_project_fingerprint(work, false); !reviewed) return fail(reviewed.error());
    auto protect = qor::host::protect_work_project(work);
    if (!protect) return fail(protect.error());
    if (auto checked = qor::host::work_project_fingerprint(work, false); !checked) return fail(checked.error());
    (void)qor::host::prune_work_project_snapshots(work, *protect);
    if (state.range(0) == 1) ::sync();
    kept = std::move(protect);
    state.PauseTiming();
    ::sync();
    state.ResumeTiming();
  }
  (void)remove_directory_tree(bench_opened(fs::path(project) / ".qor"), "snapshots");
}

[[maybe_unused]] const bool fingerprintv1_registered = qor_bench::register_with_inputs(
    "BM_FingerprintV1", BM_FingerprintV1, {"QOR_BENCH_PROJECT"}, "project_tree.sh", [](auto* b) { b->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(2, 1)); });
[[maybe_unused]] const bool fingerprintv1remembered_registered = qor_bench::register_with_inputs(
    "BM_FingerprintV1Remembered", BM_FingerprintV1Remembered, {"QOR_BENCH_PROJECT"}, "project_tree.sh", [](auto* b) { b->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1)); });
[[maybe_unused]] const bool fingerprintv2cold_registered = qor_bench::register_with_inputs(
    "BM_FingerprintV2Cold", BM_FingerprintV2Cold, {"QOR_BENCH_PROJECT"}, "project_tree.sh", [](auto* b) { b->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(2, 1)); });
[[maybe_unused]] const bool fingerprintv2warm_registered = qor_bench::register_with_inputs(
    "BM_FingerprintV2Warm", BM_FingerprintV2Warm, {"QOR_BENCH_PROJECT"}, "project_tree.sh", [](auto* b) { b->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(5, 1)); });
[[maybe_unused]] const bool createsnapshot_registered = qor_bench::register_with_inputs(
    "BM_CreateSnapshot", BM_CreateSnapshot, {"QOR_BENCH_PROJECT"}, "project_tree.sh", [](auto* b) { b->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(2, 1)); });
[[maybe_unused]] const bool restorefilesteps_registered = qor_bench::register_with_inputs(
    "BM_RestoreFileSteps", BM_RestoreFileSteps, {"QOR_BENCH_PROJECT"}, "project_tree.sh", [](auto* b) { b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(qor_bench::sized(3, 1)); });

}  // namespace

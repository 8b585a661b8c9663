// Project tree fingerprints (version 1, version 2 without and with its cache)
// and a project snapshot of the project named by QOR_BENCH_PROJECT over the
// scopes Assets, Packages and ProjectSettings. bench/project_tree.sh makes
// the project and runs this beside `openssl dgst -sha256` of its files and `cp -a` of
// its tree; without the variable nothing runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/project_fingerprint.h"
#include "orchestrator/project_snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace qor::orchestrator;

const std::vector<std::string> kBenchScopes = {"Assets", "Packages", "ProjectSettings"};

const char* bench_project(benchmark::State& state) {
  const char* project = std::getenv("QOR_BENCH_PROJECT");
  if (project == nullptr) state.SkipWithError("QOR_BENCH_PROJECT is not set");
  return project;
}

void report(benchmark::State& state, const FingerprintOutcome& outcome) {
  if (!outcome) state.SkipWithError(outcome.error().message.c_str());
  else if (!outcome->has_value()) state.SkipWithError("the project is missing");
}

void BM_FingerprintV1(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  for (auto _ : state) {
    auto outcome = project_tree_fingerprint_v1(project, kBenchScopes);
    report(state, outcome);
  }
}

// Version 1 of a project unchanged since it was last read in full.
void BM_FingerprintV1Remembered(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  report(state, remembered_project_tree_fingerprint_v1(project, kBenchScopes));
  for (auto _ : state) {
    auto outcome = remembered_project_tree_fingerprint_v1(project, kBenchScopes);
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
    auto outcome = cached_project_fingerprint(project, kBenchScopes);
    report(state, outcome);
  }
}

void BM_FingerprintV2Warm(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  report(state, cached_project_fingerprint(project, kBenchScopes));  // fills the cache
  for (auto _ : state) {
    auto outcome = cached_project_fingerprint(project, kBenchScopes);
    report(state, outcome);
  }
}

void BM_CreateSnapshot(benchmark::State& state) {
  const char* project = bench_project(state);
  if (project == nullptr) return;
  for (auto _ : state) {
    auto stored = create_project_snapshot(project, "bench", kBenchScopes);
    if (!stored) state.SkipWithError(stored.error().message.c_str());
    state.PauseTiming();
    (void)remove_directory_tree(fs::path(project) / ".qor/snapshots/bench");
    state.ResumeTiming();
  }
}

BENCHMARK(BM_FingerprintV1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FingerprintV1Remembered)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FingerprintV2Cold)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FingerprintV2Warm)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CreateSnapshot)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// Planning and executing a project import copy of the project named by
// QOR_BENCH_PROJECT, with the managers' settings and the copies under
// QOR_BENCH_WORK. bench/import_copy.sh makes the project and runs this beside
// `du -sb` and `cp -r` of the same tree; without the variables nothing runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/support/bench_inputs.h"
#include "project-manager/import_copy_execute.h"

namespace qor_bench_import_copy {
namespace {

namespace fs = std::filesystem;
using namespace qor::pm;

struct Setup {
  std::optional<ImportCopyRequest> request;
  bool ok = false;
};

Setup setup(const std::string& name) {
  const char* project = std::getenv("QOR_BENCH_PROJECT");
  const char* work = std::getenv("QOR_BENCH_WORK");
  Setup s;
  if (!project || !work) return s;
  const fs::path settings = fs::path(work) / "vcc-settings.json";
  std::ofstream(settings) << R"({"userProjects":[")" << project << R"("]})";
  fs::create_directories(fs::path(work) / "copies");
  s.request = ImportCopyRequest{qor::support::RootName::named(project),
                                qor::support::RootName::named(fs::path(work) / "copies"), name, {settings.string()}, {}};
  s.ok = true;
  return s;
}

void BM_PlanImportCopy(benchmark::State& state) {
  auto s = setup("planned");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto plan = plan_import_copy(*s.request);
    if (!plan) {
      state.SkipWithError(plan.error().detail.c_str());
      return;
    }
    bytes = plan->estimated_bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
[[maybe_unused]] const bool plan_registered = qor_bench::register_with_inputs(
    "BM_PlanImportCopy", BM_PlanImportCopy, {"QOR_BENCH_PROJECT", "QOR_BENCH_WORK"}, "import_copy.sh",
    [](auto* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1)); });

void BM_ExecuteImportCopy(benchmark::State& state) {
  auto s = setup("executed");
  const ImportClock clock = [] { return std::string("2026-01-01T00:00:00.000Z"); };
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Plan and execute, as a confirmed import does.
    auto plan = plan_import_copy(*s.request);
    if (!plan) {
      state.SkipWithError(plan.error().detail.c_str());
      return;
    }
    auto receipt = execute_import_copy(*s.request, plan->plan_digest, "bench", clock);
    if (!receipt) {
      state.SkipWithError(receipt.error().detail.c_str());
      return;
    }
    bytes = receipt->bytes_copied;
    state.PauseTiming();
    fs::remove_all(receipt->target_path);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
[[maybe_unused]] const bool execute_registered = qor_bench::register_with_inputs(
    "BM_ExecuteImportCopy", BM_ExecuteImportCopy, {"QOR_BENCH_PROJECT", "QOR_BENCH_WORK"}, "import_copy.sh",
    [](auto* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(2, 1)); });

}  // namespace
}  // namespace qor_bench_import_copy

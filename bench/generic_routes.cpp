// The generic methods that read the whole journal on every call: the overlay
// snapshot (two task listings and the production folders) and the
// application snapshot (the revision and the capabilities list), over a
// journal of N tasks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/task_store/task_rows.h"
#include "provider-host/host/capabilities.h"
#include "provider-host/routes/common/generic_routes.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor_bench_generic_routes {
namespace {

namespace oc = qor::orchestrator;
using qor::host::ProviderHostState;

// Fills a temporary folder with a SQLite task store and a set of plan files, then times generic
// requests against the host state that points at them. Each benchmark owns its Journal, built
// before the timed loop and torn down after it, so runs share no rows. Requests go through
// handle_generic_request by method name, so the dispatch is part of the measured time.
struct Journal {
  std::filesystem::path dir;
  ProviderHostState state;
  explicit Journal(int tasks) {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a
    // temporary path.
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto store = oc::SqliteTaskStore::create(qor::support::RootName::named((dir / "tasks.db").string()));
    (void)oc::task_store_open(**store);
    state.task_store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*store));
    for (int i = 0; i < tasks; ++i) {
      // One id in four gets the "dl-" prefix: with 10 tasks these are dl-0, dl-4 and dl-8, and the
      // other seven start with "t-".
      const std::string id = (i % 4 == 0 ? "dl-" : "t-") + std::to_string(i);
      (void)oc::task_store_insert_task(*state.task_store, {id, "corr-" + std::to_string(i), "2026-01-01T00:00:00.000Z"});
    }
    state.job_execution = std::make_shared<qor::host::JobExecutionService>();
    state.job_execution->plans = qor::orchestrator::store_folder_at(dir / "plans");
    state.job_execution->records = qor::orchestrator::store_folder_at(dir / "records");
    std::filesystem::create_directories(dir / "plans");
    // The number of plans is fixed, so the cost of reading them does not grow with the task count.
    for (int i = 0; i < 50; ++i) {
      std::ofstream(dir / "plans" / ("p-" + std::to_string(i) + ".json"))
          << R"({"planId":"p","status":"approved","createdAt":"2026-01-01T00:00:)" << i % 60 << R"(Z","recipeId":"r"})";
    }
  }
  ~Journal() {
    // The store reference is dropped before its database file is deleted, and the error_code
    // overload keeps a failed removal from throwing out of the destructor.
    state.task_store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_OverlaySnapshot(benchmark::State& s) {
  Journal j(static_cast<int>(s.range(0)));
  const auto payload = qor::support::json::Value::object();
  for (auto _ : s) {
    benchmark::DoNotOptimize(qor::host::handle_generic_request(j.state, "overlay.getSnapshot", {"r", "c"}, payload));
  }
  // Counts tasks, not requests, so the rates for 10 and 1000 tasks compare directly.
  s.SetItemsProcessed(s.iterations() * s.range(0));
}
BENCHMARK(BM_OverlaySnapshot)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ApplicationSnapshot(benchmark::State& s) {
  Journal j(static_cast<int>(s.range(0)));
  const auto payload = qor::support::json::Value::object();
  for (auto _ : s) {
    benchmark::DoNotOptimize(qor::host::handle_generic_request(j.state, "application.getSnapshot", {"r", "c"}, payload));
  }
}
BENCHMARK(BM_ApplicationSnapshot)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qor_bench_generic_routes

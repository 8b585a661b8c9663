// Throughput of the task runtime: 10,000 short tasks through one lane of
// capacity 3. Each task writes and publishes five
// events (accepted, preparing, running, one progress report, completed).
// Reported as tasks per second and events per second of wall time, from the
// first submission to the last completion seen by a subscriber.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/support/bench_inputs.h"
#include "bench/support/open_stores.h"
#include "orchestrator/task_runtime/task_submission.h"

namespace qor_bench_task_runtime {
namespace {

using namespace qor::orchestrator;
using qor::support::json::Value;

const int kTasks = qor_bench::sized(10000, 100);

// A fresh folder under `base`.
std::filesystem::path fresh_dir(const std::filesystem::path& base) {
  static std::atomic<int> n{0};
  auto dir = base /
             ("qor-bench-runtime-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Memory-backed when the machine has it, so the figure is the runtime's own
// cost rather than the disk's flush time.
std::filesystem::path memory_base() { return qor_bench::memory_folder(); }

// `tasks` tasks; `window`: most tasks submitted but not finished at once
// (0: all at once); `base`: where the journal lives.
void run(benchmark::State& state, int tasks, int window, const std::filesystem::path& base) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir(base);
    std::shared_ptr<SqliteTaskStore> store;
    {
      auto created = SqliteTaskStore::create(qor::support::RootName::named(dir / "tasks.db"));
      if (!created || !task_store_open(**created)) {
        state.SkipWithError("journal did not open");
        return;
      }
      store = qor_bench::counted_store(std::move(*created));
    }
    auto clock = qor::support::new_system_clock();
    auto runtime = *restore_task_runtime(store, clock);
    auto lane = *new_task_lane(3);
    auto events = subscribe_task_events(*runtime);
    state.ResumeTiming();

    std::int64_t seen = 0;
    int completed = 0;
    auto drain_one = [&] {
      TaskEvent event;
      if (events.receive(event, std::chrono::seconds(60)) != qor::support::Channel<TaskEvent>::Status::item)
        return false;
      ++seen;
      if (event.kind == TaskEventKind::completed) ++completed;
      return true;
    };
    bool ok = true;
    for (int i = 0; i < tasks && ok; ++i) {
      while (ok && window > 0 && i - completed >= window) ok = drain_one();
      auto receipt = submit_task_with_options(
          runtime, TaskSpec{std::nullopt, [i](TaskContext& ctx) -> TaskBodyResult {
                              report_task_progress(ctx, Value(i));
                              return Value(i);
                            }},
          TaskBinding{lane, std::nullopt, false});
      if (!receipt) ok = false;
    }
    while (ok && completed < tasks) ok = drain_one();
    if (!ok) {
      state.SkipWithError("a task did not finish");
      return;
    }

    state.PauseTiming();
    while (!is_lane_idle(*lane)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["tasks_per_s"] = benchmark::Counter(tasks, benchmark::Counter::kIsRate);
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
    // The workers may still hold the runtime and its journal for a moment
    // after their tasks completed: the folder goes once the journal closed.
    runtime.reset();
    store.reset();
    qor_bench::wait_until_stores_closed();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
}

// The journal on a memory-backed file system: the runtime's own throughput.
void BM_TenThousandTasksLaneOfThree_AllAtOnce(benchmark::State& state) { run(state, kTasks, 0, memory_base()); }
void BM_TenThousandTasksLaneOfThree_Window64(benchmark::State& state) { run(state, kTasks, 64, memory_base()); }
// The journal on the temporary folder's disk: every commit waits for a flush,
// so a few hundred tasks show the rate.
void BM_FiveHundredTasksLaneOfThree_OnDisk(benchmark::State& state) {
  run(state, qor_bench::sized(500, 20), 0, std::filesystem::temp_directory_path());
}

BENCHMARK(BM_TenThousandTasksLaneOfThree_AllAtOnce)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandTasksLaneOfThree_Window64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiveHundredTasksLaneOfThree_OnDisk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_task_runtime

// Task journal throughput with its durability settings (WAL, synchronous
// FULL, one BEGIN IMMEDIATE transaction per write): tasks submitted and
// completed per second, and progress events appended per second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"

namespace qor_bench_task_store {
namespace {

using namespace qor::orchestrator;
using Json = qor::support::json::Value;

// Measures writes to a task journal in a temporary folder: whole task lives, single progress
// events, and progress in batches. Each benchmark owns a Journal and carries the task's revision
// itself: an insert leaves the task at 1, and each change names the current revision and moves it
// on by one. Every write uses this one timestamp, so no clock is read in the loops.
constexpr const char* kNow = "2024-05-06T07:08:09.123Z";

struct Journal {
  Journal() {
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("qor-bench-task-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    auto created = SqliteTaskStore::create(qor::support::RootName::named(dir / "journal.db"));
    // On failure store stays null, so a user of Journal must test it before dereferencing it.
    if (created && task_store_open(**created)) store = std::move(*created);
  }
  ~Journal() {
    // Members are destroyed only after this body, so the store is closed by hand before its folder
    // goes.
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<SqliteTaskStore> store;
};

// A change to `state` that carries an empty JSON object.
TaskChange to(TaskState state) { return {TaskChange::StateChanged{Json::object(), state}}; }

void BM_SubmitAndComplete(benchmark::State& state) {
  Journal journal;
  if (!journal.store) {
    state.SkipWithError("journal did not open");
    return;
  }
  std::uint64_t n = 0;
  // Holds nothing specific to one task, so it is built once, outside the timing.
  const TaskChange done{TaskChange::Completed{std::nullopt, Json{{"ok", true}}, TaskState::succeeded}};
  for (auto _ : state) {
    const std::string id = "task-" + std::to_string(n++);
    // Four writes make one task: the insert, then changes at revisions 1, 2 and 3. After a failure
    // the && skips the rest, whose revisions would no longer match.
    bool ok = task_store_insert_task(*journal.store, {id, "corr", kNow}).has_value();
    ok = ok && task_store_apply_change(*journal.store, id, 1, kNow, to(TaskState::preparing)).has_value();
    ok = ok && task_store_apply_change(*journal.store, id, 2, kNow, to(TaskState::running)).has_value();
    ok = ok && task_store_apply_change(*journal.store, id, 3, kNow, done).has_value();
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubmitAndComplete)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The task "task", running at revision 3, in `journal`; false when it
// could not be written.
bool running_task(Journal& journal) {
  // The null test comes first, so a journal that did not open is never dereferenced.
  return journal.store && task_store_insert_task(*journal.store, {"task", "corr", kNow}) &&
         task_store_apply_change(*journal.store, "task", 1, kNow, to(TaskState::preparing)) &&
         task_store_apply_change(*journal.store, "task", 2, kNow, to(TaskState::running));
}

void BM_AppendProgressEvents(benchmark::State& state) {
  Journal journal;
  if (!running_task(journal)) {
    state.SkipWithError("journal did not open");
    return;
  }
  // Where running_task left the task; it must advance in step with the successful writes, or the
  // next change names a stale revision.
  std::uint64_t revision = 3;
  std::uint64_t events = 0;
  for (auto _ : state) {
    // The modulo keeps percent within 0 to 99 however long the loop runs: revision 100 reports 0
    // again.
    const TaskChange progress{TaskChange::Progress{Json{{"percent", revision % 100}, {"message", "copying"}}}};
    if (!task_store_apply_change(*journal.store, "task", revision, kNow, progress)) {
      state.SkipWithError("write failed");
      break;
    }
    ++revision;
    ++events;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendProgressEvents)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An intake's copy progress: batches of 256 reports (one per file) written
// by one call each, as a task's held reports are. Per event: its row, its
// payload's text, and the event handed back.
void BM_AppendProgressBatches(benchmark::State& state) {
  Journal journal;
  if (!running_task(journal)) {
    state.SkipWithError("journal did not open");
    return;
  }
  constexpr std::uint64_t kBatch = 256;
  std::uint64_t revision = 3;
  std::uint64_t events = 0;
  for (auto _ : state) {
    // Built inside the timed loop, so the cost of making the reports and their JSON is part of the
    // figure.
    std::vector<TaskChange> batch;
    batch.reserve(kBatch);
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      // Runs on across batches: the first reports files 1 to 256, the second 257 to 512.
      const std::uint64_t files = events + i + 1;
      batch.push_back(TaskChange{TaskChange::Progress{
          Json{{"operation", "library.importFolders"}, {"files", files}, {"bytes", files * 1024}}}});
    }
    auto written = task_store_apply_changes(*journal.store, "task", revision, kNow, batch);
    if (!written || written->size() != kBatch) {
      state.SkipWithError("write failed");
      break;
    }
    // Each report takes a revision of its own, so the next batch starts 256 further on: 3, 259,
    // 515.
    revision += kBatch;
    events += kBatch;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendProgressBatches)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qor_bench_task_store

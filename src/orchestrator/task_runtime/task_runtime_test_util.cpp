/*
 * Sets up runtimes over a temporary journal with a manual clock, and reports a missing event, row
 * or signal as a test failure instead of hanging. Each restore() leaves a Released record that the
 * handle's deleter marks done, and the destructor waits on those records. A test must therefore
 * drop its extra handles before the harness goes, or that wait runs to its limit.
 */
#include "orchestrator/task_runtime/task_runtime_test_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace qor::orchestrator::testing {

void Gate::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before sleeping, so a gate opened earlier returns at once and a
  // spurious wakeup is ignored.
  if (!cv_.wait_for(lock, limit, [&] { return open_; })) {
    ADD_FAILURE() << "gate never opened";
    return false;
  }
  return true;
}

bool Gate::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

RuntimeHarness::RuntimeHarness()
    : clock(std::make_shared<support::ManualClock>(support::SystemTime(std::chrono::milliseconds(1700000000123)))),
      store(open_store(dir / "tasks.db")) {
  // Assigned in the body because restore() appends to made_, which is declared after runtime and
  // is not yet constructed in the initializer list.
  runtime = restore();
}

TaskRuntimeHandle RuntimeHarness::restore() {
  auto restored = restore_task_runtime(store, clock);
  if (!restored) {
    ADD_FAILURE() << restored.error().message();
    return nullptr;
  }
  // Every handle handed out shares one control block whose deleter reports
  // (under a mutex, so the report orders after the last user's work) when
  // the last worker has let go.
  auto released = std::make_shared<Released>();
  made_.push_back(released);
  TaskRuntime* raw = restored->get();
  return TaskRuntimeHandle(raw, [keep = *restored, released](TaskRuntime*) mutable {
    keep.reset();
    std::lock_guard<std::mutex> lock(released->mutex);
    released->done = true;
    released->cv.notify_all();
  });
}

Gate& RuntimeHarness::gate() { return gates_.emplace_back(); }

RuntimeHarness::~RuntimeHarness() {
  for (Gate& g : gates_) g.open();
  // The harness's own handle must go before the wait, since the deleter runs only after the last
  // copy is dropped.
  runtime.reset();
  for (auto& released : made_) {
    std::unique_lock<std::mutex> lock(released->mutex);
    EXPECT_TRUE(released->cv.wait_for(lock, std::chrono::seconds(10), [&] { return released->done; }))
        << "a worker thread still holds its runtime";
  }
}

std::optional<TaskEvent> next_event(TaskEventReceiver& events, std::chrono::milliseconds limit) {
  TaskEvent event;
  if (events.receive(event, limit) != support::Channel<TaskEvent>::Status::item) {
    ADD_FAILURE() << "no event arrived";
    return std::nullopt;
  }
  return event;
}

std::vector<TaskEvent> events_until_completed(TaskEventReceiver& events, const std::string& task_id) {
  std::vector<TaskEvent> out;
  // The limit applies to each event, not to the whole run; on a timeout the events so far are
  // returned, other tasks' included.
  while (auto event = next_event(events)) {
    out.push_back(*event);
    if (event->task_id == task_id && event->kind == TaskEventKind::completed) break;
  }
  return out;
}

bool no_event_within(TaskEventReceiver& events, std::chrono::milliseconds quiet) {
  TaskEvent event;
  return events.receive(event, quiet) == support::Channel<TaskEvent>::Status::timeout;
}

TaskBody returning(support::json::Value result) {
  return [result = std::move(result)](TaskContext&) -> TaskBodyResult { return result; };
}

StoredTask stored_row(SqliteTaskStore& store, const std::string& task_id) {
  auto row = task_store_get_task(store, task_id);
  if (!row || !*row) {
    ADD_FAILURE() << "no stored row for " << task_id;
    return {};
  }
  return **row;
}

void insert_task_in_state(SqliteTaskStore& store, const std::string& task_id,
                          const std::vector<TaskState>& path) {
  const std::string now = "2024-05-06T07:08:09.123Z";
  auto inserted = task_store_insert_task(store, NewTask{task_id, "corr-" + task_id, now});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  // The insert leaves the task at revision 1, and each change names the revision it builds on: a
  // path of preparing, running, succeeded passes 1, 2 and 3.
  std::uint64_t revision = 1;
  for (TaskState state : path) {
    const TaskChange change =
        task_state_is_terminal(state)
            ? TaskChange{TaskChange::Completed{std::nullopt, std::nullopt, state}}
            : TaskChange{TaskChange::StateChanged{support::json::Value(nullptr), state}};
    auto applied = task_store_apply_change(store, task_id, revision, now, change);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    ++revision;
  }
}

}  // namespace qor::orchestrator::testing

#pragma once
// Test helpers for the task runtime: a fresh journal with a runtime over it,
// event collection with deadlines, and gates that task bodies block on.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_store/task_store_test_util.h"
#include "support/time.h"

namespace qor::orchestrator::testing {

// A one-shot signal: open() releases every current and later wait().
class Gate {
 public:
  void open();
  // Blocks until open(); fails the test and returns false after `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool is_open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A journal in a private folder and a runtime over it. The destructor drops
// the fixture's runtime handle and waits (bounded) until every worker thread
// has let go of it, so no worker outlives the test's folder.
class RuntimeHarness {
 public:
  RuntimeHarness();
  ~RuntimeHarness();

  // A new runtime restored from the journal, with its own id source and the
  // harness's clock; the harness waits for its workers too.
  TaskRuntimeHandle restore();

  // A gate that lives as long as the harness and is opened before the
  // harness waits for the workers, so a failed assertion never leaves a
  // body blocked.
  Gate& gate();

  TempDir dir;
  std::shared_ptr<support::ManualClock> clock;
  std::shared_ptr<SqliteTaskStore> store;
  TaskRuntimeHandle runtime;

 private:
  struct Released {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // the last handle to the runtime is gone
  };
  std::vector<std::shared_ptr<Released>> made_;  // one per runtime handed out
  std::deque<Gate> gates_;                         // stable addresses
};

// The next event from `events` within `limit`, or none (a test failure).
std::optional<TaskEvent> next_event(TaskEventReceiver& events,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
// Events until (and including) the completed event of `task_id`.
std::vector<TaskEvent> events_until_completed(TaskEventReceiver& events, const std::string& task_id);
// True when no event arrives within `quiet`.
bool no_event_within(TaskEventReceiver& events, std::chrono::milliseconds quiet);

// A task body that returns `result` at once.
TaskBody returning(support::json::Value result);

// Stored row of a task, failing the test when absent.
StoredTask stored_row(SqliteTaskStore& store, const std::string& task_id);

// Inserts a task straight into the journal and moves it through `path`
// (state changes, then a completion when the last state is terminal).
void insert_task_in_state(SqliteTaskStore& store, const std::string& task_id,
                          const std::vector<TaskState>& path);

}  // namespace qor::orchestrator::testing

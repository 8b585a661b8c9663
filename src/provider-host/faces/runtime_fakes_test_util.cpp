/*
 * Gives host tests a real task runtime behind fake services, and the means to wait for its work.
 * Each fake builds its own runtime over the journal it is given, and a test settles it before
 * letting the journal go.
 */
#include "provider-host/faces/runtime_fakes_test_util.h"

#include <gtest/gtest.h>

#include <thread>

#include "orchestrator/task_store/task_id_source.h"
#include "orchestrator/task_store/task_transitions.h"
#include "support/time.h"

namespace qor::host::testing {

namespace oc = orchestrator;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed. `done` is asked before
  // the deadline is looked at, so even a zero limit checks once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RecordingDownloads::run_library_download_batch(const std::string& correlation_id) {
  std::lock_guard lock(mutex_);
  batches_.push_back(correlation_id);
}
void RecordingDownloads::start_reconcile_sources(const std::string& key) {
  std::lock_guard lock(mutex_);
  reconciles_.push_back(key);
}
std::vector<std::string> RecordingDownloads::batches() {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a test can read it while workers still append.
  return batches_;
}
std::vector<std::string> RecordingDownloads::reconciles() {
  std::lock_guard lock(mutex_);
  return reconciles_;
}

oc::TaskRuntimeHandle new_test_runtime(std::shared_ptr<oc::SqliteTaskStore> store) {
  return std::make_shared<oc::TaskRuntime>(std::move(store), support::new_system_clock());
}

void settle_runtime(const oc::TaskRuntimeHandle& runtime) {
  if (!runtime) return;
  EXPECT_TRUE(wait_until([&] {
    for (const auto& t : oc::list_tasks(*runtime)) {
      if (!oc::task_state_is_terminal(t.state)) return false;
    }
    // The caller must hold no further copy of the handle: one extra keeps the count at 2, and the
    // wait runs its full 10 seconds and fails the test.
    return runtime.use_count() == 1;
  })) << "a task worker did not finish";
}

RuntimeLibrary::RuntimeLibrary(std::shared_ptr<oc::SqliteTaskStore> store) : runtime(new_test_runtime(std::move(store))) {}
RuntimeEnvironment::RuntimeEnvironment(std::shared_ptr<oc::SqliteTaskStore> store)
    : runtime(new_test_runtime(std::move(store))) {}
RuntimeProjectCommands::RuntimeProjectCommands(std::shared_ptr<oc::SqliteTaskStore> store)
    : runtime(new_test_runtime(std::move(store))) {}

}  // namespace qor::host::testing

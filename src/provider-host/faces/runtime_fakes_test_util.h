#pragma once
// Fakes of the services that own a task runtime, each holding a real runtime
// over the fixture's journal, and a recorder of library download batches.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orchestrator/task_runtime/task_runtime.h"
#include "provider-host/faces/services.h"

namespace qor::host::testing {

// Polls `done` every 5 ms; false when it stayed false for `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

class RecordingDownloads : public LibraryDownloadEvents {
 public:
  void run_library_download_batch(const std::string& correlation_id) override;
  void start_reconcile_sources(const std::string& key) override;
  std::vector<std::string> batches();
  std::vector<std::string> reconciles();

 private:
  std::mutex mutex_;
  std::vector<std::string> batches_;
  std::vector<std::string> reconciles_;
};

// A runtime over `store` with the system clock, as the fakes hold it.
orchestrator::TaskRuntimeHandle new_test_runtime(std::shared_ptr<orchestrator::SqliteTaskStore> store);

// Waits until every task of `runtime` is terminal and no worker holds the
// handle any more (only `runtime` itself), so nothing outlives the journal.
void settle_runtime(const orchestrator::TaskRuntimeHandle& runtime);

struct RuntimeLibrary : LibraryService {
  explicit RuntimeLibrary(std::shared_ptr<orchestrator::SqliteTaskStore> store);
  orchestrator::TaskRuntimeHandle runtime;
  std::shared_ptr<RecordingDownloads> downloads = std::make_shared<RecordingDownloads>();
  std::optional<bool> dependency_queries_available() const override { return std::nullopt; }
  void cancel_library_download_task(const std::string&) const override {}
  std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const override { return runtime; }
  std::shared_ptr<LibraryDownloadEvents> download_events() const override { return downloads; }
  void settle() const { settle_runtime(runtime); }
};

struct RuntimeEnvironment : EnvironmentService {
  explicit RuntimeEnvironment(std::shared_ptr<orchestrator::SqliteTaskStore> store);
  orchestrator::TaskRuntimeHandle runtime;
  Snapshot capture_environment_snapshot() const override { return {}; }
  std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const override { return runtime; }
  void settle() const { settle_runtime(runtime); }
};

struct RuntimeProjectCommands : ProjectCommandService {
  explicit RuntimeProjectCommands(std::shared_ptr<orchestrator::SqliteTaskStore> store);
  orchestrator::TaskRuntimeHandle runtime;
  std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const override { return runtime; }
  void settle() const { settle_runtime(runtime); }
};

}  // namespace qor::host::testing

#pragma once
// The project command service: built by the host loop from the project
// command face once the task journal is open. It owns a task runtime of its
// own over that journal, on which the `packages.` commands (and the project
// commands) run their tasks; the host forwards that runtime's events and
// counts its unfinished tasks at shutdown. It also keeps where the managers'
// settings files may lie, from which every registered-project report is
// built, and the editors roots.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/task_runtime/task_runtime.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/faces/service_faces.h"
#include "provider-host/faces/services.h"
#include "support/time.h"

namespace qor::host {

class HostProjectCommandService final : public ProjectCommandService {
 public:
  HostProjectCommandService(const ProjectCommandFace& face, orchestrator::TaskRuntimeHandle runtime,
                            support::ClockHandle clock);

  std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const override { return runtime_; }
  // The settings files of the two managers, in the order tried.
  const std::vector<std::string>& vcc_settings_candidates() const { return *vcc_; }
  const std::vector<std::string>& alcom_settings_candidates() const { return *alcom_; }
  const std::vector<std::string>& editors_roots() const { return *editors_roots_; }
  // Stamps the service's reports.
  const support::Clock& clock() const { return *clock_; }

 private:
  const orchestrator::TaskRuntimeHandle runtime_;  // never null
  const std::shared_ptr<const std::vector<std::string>> vcc_;            // never null
  const std::shared_ptr<const std::vector<std::string>> alcom_;          // never null
  const std::shared_ptr<const std::vector<std::string>> editors_roots_;  // never null
  const support::ClockHandle clock_;                                     // never null
};

// The paths of the registered-project report, built afresh from the
// service's settings files (inspect_registered_projects), each exactly as its
// manager lists it. A service that is not this host's knows no settings
// files and has none. Reads the disk on the calling thread.
std::vector<std::string> registered_project_paths(const ProjectCommandService& service);

// The service over `store` with its own task runtime, which restores the
// journal's task rows (ids from a counter of its own, times from `clock`).
// Fails with the journal's error when those rows cannot be read; starts no
// thread.
std::expected<std::shared_ptr<HostProjectCommandService>, orchestrator::TaskStoreError> new_project_command_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const ProjectCommandFace& face,
    support::ClockHandle clock = support::new_system_clock());

}  // namespace qor::host

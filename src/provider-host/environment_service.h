#pragma once
// The orchestrator program's environment service: built by the host loop
// from the environment settings once the task journal is open, never in the
// wyk program. It owns a task runtime of its own over that journal, so the
// host forwards the runtime's events and counts its unfinished tasks at
// shutdown like those of every other service.
//
// The observation, the network probe, the play-session controller, the
// external-tool services, the deployment service and the Creator Companion
// reader join the service as their subsystems become part of this build;
// until then each of their route families keeps its "unavailable" answer
// and the environment snapshot holds no items.

#include <expected>
#include <memory>

#include "orchestrator/task_runtime/task_runtime.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "project-manager/network/network_service.h"
#include "provider-host/environment_settings.h"
#include "provider-host/services.h"
#include "support/time.h"

namespace qor::host {

class HostEnvironmentService final : public EnvironmentService {
 public:
  HostEnvironmentService(EnvironmentSettings settings, orchestrator::TaskRuntimeHandle runtime,
                         support::ClockHandle clock);

  // An empty item list stamped with the service clock's current time.
  Snapshot capture_environment_snapshot() const override;
  std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const override { return runtime_; }
  std::shared_ptr<const pm::NetworkService> network_service() const override { return network_; }

  // The copy the observations read.
  const EnvironmentSettings& settings() const { return settings_; }
  // The copy the play-session controller takes.
  const EnvironmentSettings& play_settings() const { return play_settings_; }
  const support::ClockHandle& clock() const { return clock_; }

 private:
  const EnvironmentSettings settings_;
  const EnvironmentSettings play_settings_;
  const orchestrator::TaskRuntimeHandle runtime_;  // never null
  const support::ClockHandle clock_;               // never null
  // The network probe over this service's clock; never null.
  const std::shared_ptr<const pm::NetworkService> network_ =
      std::make_shared<const pm::NetworkService>(pm::NetworkService{pm::new_network_probe(), clock_});
};

// Builds the service over `store` with its own task runtime, which restores
// the journal's task rows (ids from a counter of its own). Fails with the
// journal's error when those rows cannot be read; starts no thread.
std::expected<std::shared_ptr<HostEnvironmentService>, orchestrator::TaskStoreError> new_environment_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const EnvironmentSettings& settings,
    support::ClockHandle clock = support::new_system_clock());

}  // namespace qor::host

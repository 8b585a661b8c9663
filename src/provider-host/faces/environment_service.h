#pragma once
// The orchestrator program's environment service: built by the host loop
// from the environment settings once the task journal is open, never in the
// wyk program. It owns a task runtime of its own over that journal, so the
// host forwards the runtime's events and counts its unfinished tasks at
// shutdown like those of every other service.
//
// Its observation is an environment facade over the settings' locations: the
// provider's process runner (for the stand-alone VPM client's run), the
// service clock, the Creator Companion settings files, and our own VPM
// client's name and version. environment.getSnapshot answers its 23 items.
//
// It also holds the network probe (environment.checkNetwork and
// testWebsites) and, when given a deployment backend, the deployment service.
// It holds the play-session controller (over its own copy of the
// locations), one external tool service per known tool, and the locations
// the manager-application report observes. The scenario check observes
// through the deployment backend when the service is given one.

#include <expected>
#include <memory>
#include <string_view>

#include "orchestrator/deployment/backend.h"
#include "orchestrator/environment/tool_sessions.h"
#include "orchestrator/environment/snapshot.h"
#include "orchestrator/process/runner.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "project-manager/network/network_service.h"
#include "project-manager/play_session.h"
#include "provider-host/faces/environment_settings.h"
#include "provider-host/faces/services.h"
#include "support/time.h"

namespace qor::host {

// The version the "vpm" check reports for the built-in VPM client: it is
// built with the provider, so it carries the build's version.
inline constexpr std::string_view VPM_CLIENT_VERSION = QOR_VERSION;

class HostEnvironmentService final : public EnvironmentService {
 public:
  // `runner` runs the stand-alone VPM client; the settings' locations without
  // a registry read an empty one. With a `backend`, a deployment service over
  // it runs its tasks on this service's runtime.
  HostEnvironmentService(EnvironmentSettings settings, orchestrator::TaskRuntimeHandle runtime,
                         support::ClockHandle clock, std::shared_ptr<const orchestrator::ProcessRunner> runner,
                         std::shared_ptr<orchestrator::DeploymentBackend> backend = nullptr);

  // Observes the computer afresh: the 23 check items in their fixed order,
  // stamped by the service clock when the last check ended. Blocks the
  // calling thread for every check (the VPM client's run and the
  // reachability probes take the longest).
  Snapshot capture_environment_snapshot() const override;
  std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const override { return runtime_; }
  std::shared_ptr<DeploymentService> deployment() const override { return deployment_; }
  std::shared_ptr<const pm::NetworkService> network_service() const override { return network_; }
  std::shared_ptr<pm::PlaySessionController> play_controller() const override { return play_; }
  std::shared_ptr<const orchestrator::ExternalToolServices> external_tools() const override { return tools_; }
  std::shared_ptr<orchestrator::DeploymentBackend> scenario_backend() const override { return backend_; }
  const orchestrator::EnvironmentLocations* manager_app_locations() const override { return &facade_.locations; }

  // The copy the observations read.
  const EnvironmentSettings& settings() const { return settings_; }
  // The copy the play-session controller takes.
  const EnvironmentSettings& play_settings() const { return play_settings_; }
  const support::ClockHandle& clock() const { return clock_; }
  // What every snapshot observes through.
  const orchestrator::EnvironmentFacade& facade() const { return facade_; }

 private:
  const EnvironmentSettings settings_;
  const EnvironmentSettings play_settings_;
  const orchestrator::TaskRuntimeHandle runtime_;  // never null
  const support::ClockHandle clock_;               // never null
  const orchestrator::EnvironmentFacade facade_;   // over settings_.locations; every handle set
  std::shared_ptr<DeploymentService> deployment_;  // null without a deployment backend
  std::shared_ptr<orchestrator::DeploymentBackend> backend_;  // null without a deployment backend
  std::shared_ptr<pm::PlaySessionController> play_;           // never null
  std::shared_ptr<const orchestrator::ExternalToolServices> tools_;  // never null
  // The network probe over this service's clock; never null.
  const std::shared_ptr<const pm::NetworkService> network_ =
      std::make_shared<const pm::NetworkService>(pm::NetworkService{pm::new_network_probe(), clock_});
};

// Builds the service over `store` with its own task runtime, which restores
// the journal's task rows (ids from a counter of its own), and its deployment
// service when `deployment_backend` is given. `runner` defaults to the
// provider's SystemProcessRunner. Fails with the journal's error when those
// rows cannot be read; starts no thread.
std::expected<std::shared_ptr<HostEnvironmentService>, orchestrator::TaskStoreError> new_environment_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const EnvironmentSettings& settings,
    support::ClockHandle clock = support::new_system_clock(),
    std::shared_ptr<const orchestrator::ProcessRunner> runner = nullptr,
    std::shared_ptr<orchestrator::DeploymentBackend> deployment_backend = nullptr);

}  // namespace qor::host

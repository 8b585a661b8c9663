#include "provider-host/faces/environment_service.h"

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/create_checks.h"
#include "orchestrator/environment/steam_tool_host.h"
#include "project-manager/play_environment.h"
#include "provider-host/routes/environment/deployment_routes.h"
#include "provider-host/faces/service_faces.h"

namespace qor::host {

namespace {

orchestrator::EnvironmentFacade observation_facade(const EnvironmentSettings& settings, support::ClockHandle clock,
                                                   std::shared_ptr<const orchestrator::ProcessRunner> runner) {
  orchestrator::EnvironmentFacade facade{settings.locations,
                                         std::move(runner),
                                         std::move(clock),
                                         orchestrator::file_vcc_settings_reader(),
                                         std::string(VPM_CLIENT_NAME),
                                         std::string(VPM_CLIENT_VERSION)};
  // Every observation reads through the registry handle.
  if (!facade.locations.registry) facade.locations.registry = orchestrator::empty_registry_source();
  return facade;
}

}  // namespace

HostEnvironmentService::HostEnvironmentService(EnvironmentSettings settings, orchestrator::TaskRuntimeHandle runtime,
                                               support::ClockHandle clock,
                                               std::shared_ptr<const orchestrator::ProcessRunner> runner,
                                               std::shared_ptr<orchestrator::DeploymentBackend> backend)
    : settings_(settings),
      play_settings_(std::move(settings)),
      runtime_(std::move(runtime)),
      clock_(std::move(clock)),
      facade_(observation_facade(settings_, clock_,
                                 runner ? std::move(runner) : std::make_shared<orchestrator::SystemProcessRunner>())) {
  if (backend) deployment_ = new_deployment_service(backend, runtime_);
  backend_ = std::move(backend);
  auto play_locations = play_settings_.locations;
  if (!play_locations.registry) play_locations.registry = orchestrator::empty_registry_source();
  play_ = pm::new_play_session_controller(play_locations, clock_);
  tools_ = std::make_shared<const orchestrator::ExternalToolServices>(
      orchestrator::new_external_tool_services(facade_.locations, platform::host_window_system(), clock_));
}

EnvironmentService::Snapshot HostEnvironmentService::capture_environment_snapshot() const {
  auto snapshot = orchestrator::capture_environment_snapshot(facade_);
  return Snapshot{orchestrator::environment_check_items_json(snapshot.items), std::move(snapshot.captured_at)};
}

std::expected<std::shared_ptr<HostEnvironmentService>, orchestrator::TaskStoreError> new_environment_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const EnvironmentSettings& settings,
    support::ClockHandle clock, std::shared_ptr<const orchestrator::ProcessRunner> runner,
    std::shared_ptr<orchestrator::DeploymentBackend> deployment_backend) {
  auto runtime = orchestrator::restore_task_runtime(std::move(store), clock);
  if (!runtime) return std::unexpected(runtime.error());
  return std::make_shared<HostEnvironmentService>(settings, std::move(*runtime), std::move(clock), std::move(runner),
                                                  std::move(deployment_backend));
}

}  // namespace qor::host

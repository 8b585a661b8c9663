#include "provider-host/environment_service.h"

#include "provider-host/deployment_routes.h"

namespace qor::host {

HostEnvironmentService::HostEnvironmentService(EnvironmentSettings settings, orchestrator::TaskRuntimeHandle runtime,
                                               support::ClockHandle clock)
    : settings_(settings), play_settings_(std::move(settings)), runtime_(std::move(runtime)), clock_(std::move(clock)) {}

HostEnvironmentService::HostEnvironmentService(EnvironmentSettings settings, orchestrator::TaskRuntimeHandle runtime,
                                               support::ClockHandle clock,
                                               std::shared_ptr<orchestrator::DeploymentBackend> backend)
    : HostEnvironmentService(std::move(settings), std::move(runtime), std::move(clock)) {
  if (backend) deployment_ = new_deployment_service(std::move(backend), runtime_);
}

EnvironmentService::Snapshot HostEnvironmentService::capture_environment_snapshot() const {
  return Snapshot{support::json::Value::array(), clock_->now_text()};
}

std::expected<std::shared_ptr<HostEnvironmentService>, orchestrator::TaskStoreError> new_environment_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const EnvironmentSettings& settings,
    support::ClockHandle clock, std::shared_ptr<orchestrator::DeploymentBackend> deployment_backend) {
  auto runtime = orchestrator::restore_task_runtime(std::move(store), clock);
  if (!runtime) return std::unexpected(runtime.error());
  return std::make_shared<HostEnvironmentService>(settings, std::move(*runtime), std::move(clock),
                                                  std::move(deployment_backend));
}

}  // namespace qor::host

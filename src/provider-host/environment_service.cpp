#include "provider-host/environment_service.h"

namespace qor::host {

HostEnvironmentService::HostEnvironmentService(EnvironmentSettings settings, orchestrator::TaskRuntimeHandle runtime,
                                               support::ClockHandle clock)
    : settings_(settings), play_settings_(std::move(settings)), runtime_(std::move(runtime)), clock_(std::move(clock)) {}

EnvironmentService::Snapshot HostEnvironmentService::capture_environment_snapshot() const {
  return Snapshot{support::json::Value::array(), clock_->now_text()};
}

std::expected<std::shared_ptr<HostEnvironmentService>, orchestrator::TaskStoreError> new_environment_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const EnvironmentSettings& settings,
    support::ClockHandle clock) {
  auto runtime = orchestrator::restore_task_runtime(std::move(store), clock);
  if (!runtime) return std::unexpected(runtime.error());
  return std::make_shared<HostEnvironmentService>(settings, std::move(*runtime), std::move(clock));
}

}  // namespace qor::host

/*
 * Builds the project command service over a task runtime restored from the journal, and reads
 * registered projects from the settings files that service keeps. The runtime is restored first
 * and the service made only if that worked, so no service is handed out after a failed restore.
 */
#include "provider-host/faces/project_command_service.h"

#include "project-manager/project_inspection.h"

namespace qor::host {

namespace {

// Copies the list, so the service does not depend on the face's lifetime. An empty list still
// gives a non-null pointer.
std::shared_ptr<const std::vector<std::string>> shared_list(const std::vector<std::string>& list) {
  return std::make_shared<const std::vector<std::string>>(list);
}

}  // namespace

HostProjectCommandService::HostProjectCommandService(const ProjectCommandFace& face,
                                                     orchestrator::TaskRuntimeHandle runtime,
                                                     support::ClockHandle clock)
    : runtime_(std::move(runtime)),
      vcc_(shared_list(face.vcc_settings_candidates)),
      alcom_(shared_list(face.alcom_settings_candidates)),
      editors_roots_(shared_list(face.editors_roots)),
      clock_(std::move(clock)) {}

std::expected<std::shared_ptr<HostProjectCommandService>, orchestrator::TaskStoreError> new_project_command_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const ProjectCommandFace& face, support::ClockHandle clock) {
  // The clock is copied here because the service needs it again below; the store is handed over
  // for good.
  auto runtime = orchestrator::restore_task_runtime(std::move(store), clock);
  if (!runtime) return std::unexpected(runtime.error());
  return std::make_shared<HostProjectCommandService>(face, std::move(*runtime), std::move(clock));
}

std::vector<std::string> registered_project_paths(const ProjectCommandService& service) {
  // Casting a pointer yields null for another kind of service, where casting a reference would
  // throw.
  const auto* host = dynamic_cast<const HostProjectCommandService*>(&service);
  if (!host) return {};
  const auto report =
      pm::inspect_registered_projects(host->vcc_settings_candidates(), host->alcom_settings_candidates(), host->clock());
  std::vector<std::string> paths;
  paths.reserve(report.projects.size());
  for (const auto& p : report.projects) paths.push_back(p.path);
  return paths;
}

}  // namespace qor::host

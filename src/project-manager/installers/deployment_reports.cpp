#include "project-manager/installers/deployment_reports.h"

#include <sys/stat.h>

namespace qor::pm {

orchestrator::DeploymentActivity deployment_activity(orchestrator::DeploymentPhase phase,
                                                     std::optional<orchestrator::EditorSource> source,
                                                     std::optional<std::uint64_t> completed,
                                                     std::optional<std::uint64_t> total) {
  orchestrator::DeploymentActivity a;
  a.phase = phase;
  a.source = source;
  a.completed_bytes = completed;
  a.total_bytes = total;
  return a;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qor::pm

/*
 * Fills a progress report from its arguments and answers whether a path leads to an existing file,
 * in two stateless helpers.
 */
#include "project-manager/installers/deployment_reports.h"
#include "support/fs/foreign_files.h"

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
  const auto st = support::foreign_status(path);
  // Two conditions must hold: the status query gave an answer, and that answer is true; a failed
  // query therefore counts as absent.
  return st && *st;
}

}  // namespace qor::pm

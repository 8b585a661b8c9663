#pragma once
// Small steps the installers and the deployment adapter share while they
// report progress and look at the files they are about to place.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "orchestrator/deployment/errors.h"

namespace qor::pm {

// A progress report of `phase` with the source and byte counts given (the
// others absent: no editor version, no cause).
orchestrator::DeploymentActivity deployment_activity(orchestrator::DeploymentPhase phase,
                                                     std::optional<orchestrator::EditorSource> source = {},
                                                     std::optional<std::uint64_t> completed = {},
                                                     std::optional<std::uint64_t> total = {});

// True when `path` names something, links followed (a dangling link: false).
bool exists_following_links(const std::filesystem::path& path);

}  // namespace qor::pm

#pragma once
// The projects registered with the VPM manager application whose folder is
// the backend's home: its project registry, passed through unchanged.

#include <expected>
#include <vector>

#include "project-manager/manager_registry.h"
#include "project-manager/vpm/vpm_backend.h"

namespace qor::pm::vpm {

// read_manager_project_registry on `backend.home`, on the calling thread;
// its list or its error unchanged.
std::expected<std::vector<ManagerProjectEntry>, VpmError> vpm_list_registered_projects(
    const VpmBackend& backend, const ManagerRegistryOptions& options = {});

}  // namespace qor::pm::vpm

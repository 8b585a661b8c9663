/*
 * Finds registered projects by giving the path of the backend's home to the shared registry
 * reader.
 */
#include "project-manager/vpm/registered_projects.h"

namespace qor::pm::vpm {

std::expected<std::vector<ManagerProjectEntry>, VpmError> vpm_list_registered_projects(
    const VpmBackend& backend, const ManagerRegistryOptions& options) {
  return read_manager_project_registry(backend.home.path(), options);
}

}  // namespace qor::pm::vpm

#pragma once
// The `packages.` route family: the seventeen methods through which the
// desktop shell lists and changes the VPM packages and repositories of the
// user's registered projects, creates projects from templates and lists the
// templates.
//
// Every method runs one check order, driven by its row of the method table:
// the packages face, then (for all but listRepos, repoCatalog and
// listTemplates) the project command service, the exact `params` key set,
// the registered-project check for a `projectPath`, and the backend's
// capability. A query then calls the backend on the calling thread and
// answers {schemaVersion, operation, result}; a command submits a plain
// task to the project command service's runtime (the request's
// correlationId, no time limit, no idempotency key, so a repeated command
// starts a second task) and answers {schemaVersion, operation, taskId,
// correlationId} at once. Error replies carry no `params`.

#include <span>
#include <string_view>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// What a method needs from the backend before it acts.
enum class PackagesCapability {
  package_listing,     // can_read_repositories
  create_project,      // package_operation_flags[0]
  install,             // package_operation_flags[1]
  installed_listing,   // package_operation_flags[2]
  removal,             // package_operation_flags[3]
  local_registration,  // can_register_local_packages
  add_remote_repo,     // repository_edit_flags[0]
  add_local_repo,      // repository_edit_flags[1]
  remove_repo,         // repository_edit_flags[2]
  repo_catalog,        // can_read_repository_catalogs
  enable_repo,         // repository_lifecycle_flags[0]
  disable_repo,        // repository_lifecycle_flags[1]
  refresh_repo,        // repository_lifecycle_flags[2]
  templates,           // can_list_templates
};

// One row of the method table.
struct PackagesMethod {
  std::string_view name;
  bool command = false;
  bool needs_project_commands = false;
  std::span<const std::string_view> keys;  // the exact `params` key set
  PackagesCapability capability = PackagesCapability::package_listing;
  std::string_view contract_version;  // the reply's schemaVersion
};

// The seventeen methods, in the order of the family's table.
std::span<const PackagesMethod> packages_methods();

// True when the face declares `capability`.
bool packages_capability_set(const PackagesFace& face, PackagesCapability capability);

// The family's entry: a success or error reply for `method` (already known to
// begin with "packages."). Reads only `params` of `request`; blocks while a
// query's backend call or the registered-project report works.
Value handle_packages(const ProviderHostState& state, std::string_view method, const Value& request,
                      const RequestIds& ids);

}  // namespace qor::host

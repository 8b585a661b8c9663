#pragma once
// The read-only package operations of the VPM backend: the package catalog
// of a project, the repository catalog, and the installed-package listings.
// Each loads the settings, the repository state, the package collection
// (with refresh, else from the cache) and the project afresh, runs on the
// calling thread and writes nothing but what the refresh stores in the
// repository cache.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm/vpm_errors.h"

namespace qor::pm::vpm {

// Which versions of `package_id` the repositories offer, whether the project
// at `project` has it installed and whether a newer admitted version exists.
// Errors: qor.vpm.backend_unavailable (settings, repository state, cache),
// qor.vpm.project_load_failed ("loading project: ..."), and
// qor.vpm.no_matching_package when neither a repository nor a local package
// knows the id.
std::expected<PackageCatalogV02, VpmError> vpm_catalog(const VpmBackend& backend, const support::RootName& project,
                                                       const std::string& package_id);
// The first form: the same without cacheSourced.
PackageCatalogV01 package_catalog_v01(const PackageCatalogV02& catalog);

// Every listed repository with its packages, then placeholders for the
// service listings and user repositories without a loaded listing;
// `package_ids` (when not empty) keeps only those packages, `repo_id` only
// the entries with that id (qor.vpm.repo_not_found when none has it).
std::expected<RepoCatalogV01, VpmError> vpm_repository_catalog(const VpmBackend& backend,
                                                               const std::optional<std::string>& repo_id,
                                                               const std::vector<std::string>& package_ids);

// The project's installed packages sorted by id, each with its dependency
// names sorted. Error: qor.vpm.project_load_failed.
std::expected<std::vector<InstalledPackageV1>, VpmError> vpm_list_installed_packages(const VpmBackend& backend,
                                                                                     const support::RootName& project);

// The same with the newest admitted version of each package and whether it
// is higher than the installed one.
std::expected<InstalledListingV02, VpmError> vpm_list_installed_with_updates(const VpmBackend& backend,
                                                                             const support::RootName& project);

}  // namespace qor::pm::vpm

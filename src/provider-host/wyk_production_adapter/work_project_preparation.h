#pragma once
// Work-project preparation: a new line's Unity work project made from
// nothing. The files come first (folders, editor version, the fixed Unity
// package manifest, an empty VPM manifest, the .qor workspace and run
// marker), then the VPM packages the line needs through the private VPM
// environment (under its lock), then the editor package (by the adapter).
// Nothing is ever overwritten: a root that exists is refused before anything
// is written; a failed preparation leaves what it wrote.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fs/beneath_root.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_contract.h"
#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/repo_fetch.h"
#include "provider-host/wyk_production_adapter/known_packages.h"

namespace qor::host {

// The Unity package manifest every work project starts with (1,499 bytes).
std::string work_project_unity_manifest();

// The VPM packages a line asks for: its pins in key order with their
// versions; without pins the avatar SDK and Modular Avatar, unversioned.
std::vector<pm::vpm::PackageRequestV1> requested_vpm_packages(const std::map<std::string, std::string>& pins);

// One repository preparation makes sure of.
struct PreparationRepository {
  std::string display_name;
  std::string index_url;
  bool operator==(const PreparationRepository&) const = default;
};
// "Modular Avatar" first, then each pinned known package's repository in
// table order (pinned_known_packages).
std::vector<PreparationRepository> preparation_repositories(std::span<const KnownPackage> table,
                                                            const std::map<std::string, std::string>& pins);

// The file steps: project_exists (nothing written) when anything is at the
// root, even a dangling link; else the skeleton, ProjectVersion.txt,
// manifest.json, vpm-manifest.json, the workspace and .qor/wyk-run.txt;
// project_failed with the I/O error text when one cannot be written.
// The data folder is the root: when the project lies below it by its names,
// every folder on the way (the line's `projects/`) and the project itself
// are reached without following a link (a link there is project_failed with
// ELOOP's text, and nothing is written), and the project is made as a fresh
// folder and filled through that folder as opened. A project elsewhere is
// project_failed with EINVAL's text.
std::expected<void, orchestrator::AppErrorV1> write_work_project_files(const support::RootName& data_folder,
                                                                       const orchestrator::ProductionRun& line);

// The line's work project `project_root`, opened below the data folder as
// above (EINVAL when it lies elsewhere); with `make`, made with the folders
// on the way when missing.
std::expected<support::BeneathDir, support::BeneathError> open_work_project(const support::RootName& data_folder,
                                                                            const std::filesystem::path& project_root,
                                                                            bool make = false);

// Where the package steps reach out; tests point them at loopback servers.
struct PreparationNetwork {
  pm::vpm::VpmHttpLimits limits;
  std::string official_listing_url;  // official_listing_url() of this build by default
};
PreparationNetwork default_preparation_network();

// The package steps, under the VPM environment lock: the environment, the
// official SDK listing, the repositories, then `check_cancelled` (its error
// ends the preparation before any install), the preview (destructive or
// conflicting: dependencies_conflict with the conflicts as a list) and the
// apply confirming its digest. Other errors come back as their services give
// them.
std::expected<void, orchestrator::AppErrorV1> install_work_project_packages(
    const support::RootName& data_folder, const orchestrator::ProductionRun& line,
    const std::function<std::expected<void, orchestrator::AppErrorV1>()>& check_cancelled,
    const PreparationNetwork& network = default_preparation_network());

}  // namespace qor::host

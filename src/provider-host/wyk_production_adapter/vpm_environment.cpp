/*
 * Opens a private VPM home below the data folder, makes sure a package repository is subscribed
 * and cached there, and installs a package from it into a work project. An install takes the
 * process-wide lock first and keeps it through backend, repository, version lookup, preview and
 * apply, and each step returns its error at once. The opening and repository functions do not lock
 * by themselves, so their callers have to hold it. Two helpers choose the pinned packages and
 * format lists for error messages.
 */
#include "provider-host/wyk_production_adapter/vpm_environment.h"

#include <utility>

#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/repo_subscriptions.h"
#include "project-manager/vpm/vpm_changes.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "provider-host/host/roots.h"
#include "support/fs/beneath_root.h"
#include "support/quoted.h"

namespace qor::host {

namespace orch = orchestrator;
namespace vpm = pm::vpm;
namespace fs = std::filesystem;

namespace {

// A function-local static gives the process one guard, built on first use in a thread-safe way.
// The guarded int carries no information here; only holding the accessor matters.
support::Guarded<int>& vpm_environment_guard() {
  static support::Guarded<int> guard("WYK VPM environment", 0);
  return guard;
}

// Compares the URL text exactly, so a different spelling of the same address does not match, and
// passes over entries without a URL. The result is a copy, so it stays valid when the caller
// replaces its list.
std::optional<vpm::RepoInfoV01> repository_with_url(const std::vector<vpm::RepoInfoV01>& repos,
                                                    std::string_view url) {
  for (const auto& repo : repos) {
    if (repo.url && *repo.url == url) return repo;
  }
  return std::nullopt;
}

orch::AppErrorV1 dependencies_unavailable(std::string_view display_name, std::string_view rest) {
  return host_wyk_production_error("dependencies_unavailable",
                                   "The " + std::string(display_name) + std::string(rest));
}

}  // namespace

VpmEnvironmentLock lock_vpm_environment() { return vpm_environment_guard().lock(); }

fs::path vpm_environment_folder(const fs::path& data_folder) { return data_folder / "vpm-environment"; }

std::expected<vpm::VpmHome, orch::AppErrorV1> open_vpm_environment_home(const support::RootName& data_folder) {
  // The data folder is the root the configuration names; the environment is
  // a folder of ours in it, reached without following a link, so a link put
  // there never carries a settings write or a cache into another home.
  auto data = support::open_or_make_root(data_folder);
  if (!data) return std::unexpected(vpm::backend_init_error(data.error().message));
  // An empty data folder turns the helper's result into the relative name "vpm-environment", which
  // is what opening below the `data` handle needs. Using the same helper keeps this name and the
  // full path in step.
  auto home = vpm::VpmHome::open_tree(*data, vpm_environment_folder(fs::path()).generic_string());
  if (!home) return std::unexpected(vpm::backend_init_error(home.error().message));
  return std::move(*home);
}

std::expected<vpm::VpmBackend, orch::AppErrorV1> open_vpm_environment(const support::RootName& data_folder,
                                                                      const vpm::VpmHttpLimits& limits) {
  auto home = open_vpm_environment_home(data_folder);
  if (!home) return std::unexpected(std::move(home.error()));
  auto backend = vpm::vpm_backend_open(std::move(*home), limits);
  if (!backend) return std::unexpected(std::move(backend.error()));
  // The client is configured on the opened backend as the last step, so callers never receive a
  // backend without these limits.
  return vpm::configure_vpm_http_client(std::move(*backend), limits);
}

std::expected<void, orch::AppErrorV1> ensure_known_repository(const vpm::VpmBackend& backend,
                                                              std::string_view repository_index_url,
                                                              std::string_view display_name) {
  auto repos = vpm::vpm_list_repositories(backend);
  if (!repos) return std::unexpected(std::move(repos.error()));
  auto entry = repository_with_url(*repos, repository_index_url);
  if (!entry) {
    if (auto added = vpm::vpm_add_remote_repository(backend, repository_index_url, std::string(display_name));
        !added) {
      return std::unexpected(std::move(added.error()));
    }
    // The listing is read again because `repos` still holds the state from before the
    // subscription. The new entry can be missing even after a successful add: the backend stores a
    // normalised URL, so asking for one with an upper-case host finds nothing under that spelling.
    repos = vpm::vpm_list_repositories(backend);
    if (!repos) return std::unexpected(std::move(repos.error()));
    entry = repository_with_url(*repos, repository_index_url);
    if (!entry) return std::unexpected(dependencies_unavailable(display_name, " repository is not registered."));
  }
  // A cached listing is accepted as it stands, without a refresh, so an existing cache costs no
  // request here.
  if (entry->cached) return {};
  // The refresh below is keyed by the repository id, not by its URL, so an uncached entry without
  // an id cannot be fetched.
  if (!entry->repo_id) return std::unexpected(dependencies_unavailable(display_name, " repository has no verified identity."));
  auto refreshed = vpm::vpm_refresh_repository(backend, *entry->repo_id);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return {};
}

std::expected<void, orch::AppErrorV1> install_known_package(const support::RootName& data_folder, const orch::ProductionRun& run,
                                                            const KnownPackage& package,
                                                            const std::optional<std::string>& release_line,
                                                            const vpm::VpmHttpLimits& limits) {
  // Declared first, so it is released last, after the backend and the project handle are gone. No
  // other holder of this lock can change the environment between preview and apply.
  auto held = lock_vpm_environment();
  auto backend = open_vpm_environment(data_folder, limits);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (auto known = ensure_known_repository(*backend, package.repository_index_url, package.display_name); !known) {
    return known;
  }
  std::optional<std::string> version;
  // The lookup comes after the repository step because it relies on that repository's listing.
  // Without a release line `version` stays empty and the request names only the package id.
  if (release_line) {
    version = latest_listed_version(backend->home, package.repository_index_url, package.id, *release_line);
    if (!version) {
      return std::unexpected(dependencies_unavailable(
          package.display_name, " feed offers no stable " + *release_line + " release of " + package.id + "."));
    }
  }
  const std::vector<vpm::PackageRequestV1> requests{{package.id, version}};
  // The work project, opened below the data folder: no link on the way.
  auto opened = open_work_project(data_folder, run.project_root, false);
  if (!opened) return std::unexpected(production_error_from_io("project_failed", orch::io_error_from(opened.error())));
  const support::BeneathDir& project = *opened;
  auto preview = vpm::vpm_preview_changes(*backend, project, requests);
  if (!preview) return std::unexpected(std::move(preview.error()));
  // Either condition refuses the install. A destructive preview with no conflicts is reported with
  // the list "[]".
  if (preview->destructive || !preview->conflicts.empty()) {
    return std::unexpected(host_wyk_production_error(
        "dependencies_conflict", package.display_name + " installation needs explicit conflict handling: " +
                                     quoted_text_list(preview->conflicts)));
  }
  // The same requests go in again with the digest of the preview checked above, which ties the
  // apply to that accepted result.
  auto applied = vpm::vpm_apply_changes(*backend, project, requests, preview->digest);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

// Walks the table rather than the pins, so the table decides the order and a pin for an unknown id
// is ignored. Only the pin's key is used: {"a": "2.0"} selects record a whatever the version says.
std::vector<KnownPackage> pinned_known_packages(std::span<const KnownPackage> table,
                                                const std::map<std::string, std::string>& pins) {
  std::vector<KnownPackage> pinned;
  for (const auto& record : table) {
    if (record.detection != KnownPackageDetection::scanned) continue;
    // One kind of marker is enough to keep a record; it is passed over only when all three are
    // empty.
    if (record.marker_keywords.empty() && record.asset_guids.empty() && record.version_guid_sets.empty()) continue;
    if (pins.contains(record.id)) pinned.push_back(record);
  }
  return pinned;
}

std::string quoted_text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    support::append_quoted(out, texts[i]);
  }
  return out + "]";
}

}  // namespace qor::host

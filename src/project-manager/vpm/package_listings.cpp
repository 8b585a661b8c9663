/*
 * Answers four read-only questions about packages: one package's versions for a project, the
 * repositories with their packages, and the installed packages with or without their newest
 * version. Apart from the plain installed listing, each operation first loads the listing inputs,
 * so a settings or state failure is reported before a project failure. The version lists built
 * here hold pointers to the collection's entries, so the loaded inputs must stay alive until the
 * answer has been filled. Ordering and update checks go by semantic version precedence, and the
 * choice of the newest admitted version is left to newest_version.
 */
#include "project-manager/vpm/package_listings.h"

#include <algorithm>
#include <set>

#include "project-manager/vpm/package_collection.h"
#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/repo_parse_cache.h"
#include "project-manager/vpm/repo_state.h"
#include "project-manager/vpm/vpm_files.h"
#include "project-manager/vpm/vpm_project.h"
#include "support/utf8.h"

namespace qor::pm::vpm {
namespace {

using support::semver::compare_precedence;

// Versions of equal precedence compare as equivalent, so a stable sort keeps them in the order the
// collection gave them; 1.10.0 ranks above 1.2.0.
bool by_precedence(const PackageVersion* a, const PackageVersion* b) {
  return compare_precedence(a->version, b->version) < 0;
}

// Whether a version suits the project; a project whose Unity version cannot
// be read rules nothing out.
bool compatible_with(const PackageVersion& v, const std::optional<UnityYearRelease>& unity) {
  if (!unity) return true;
  return sdk_package_unity_compatible({v.package_id, v.version, v.unity}, *unity);
}

// Sorts a copy by byte value, so upper case comes before lower case: "Zeta" precedes "alpha".
std::vector<std::string> sorted_dependencies(const InstalledPackage& p) {
  std::vector<std::string> out = p.vpm_dependencies;
  std::stable_sort(out.begin(), out.end());
  return out;
}

InstalledPackageV1 installed_v1(const InstalledPackage& p) {
  return {p.package.package_id, p.package.version_text, sorted_dependencies(p)};
}

// A local repository without an address whose listing file reads as a
// repository document has been listed already, or cannot be.
bool listing_file_parses(const VpmHome& home, const std::string& path) {
  return read_repo_cache_file(home, path).has_value();
}

}  // namespace

std::expected<PackageCatalogV02, VpmError> vpm_catalog(const VpmBackend& backend, const support::RootName& project_folder,
                                                       const std::string& package_id) {
  auto inputs = load_listing_inputs(backend);
  if (!inputs) return std::unexpected(inputs.error());
  PackageCatalogV02 out;
  out.project_path = support::to_utf8_lossy(project_folder.path().native());
  out.package_id = package_id;
  const auto project = load_vpm_project(project_folder);
  if (!project) return std::unexpected(vpm_project_load_error(kStepLoadProject, project.error()));

  const InstalledPackage* installed = find_installed(*project, package_id);
  out.installed = installed != nullptr;
  FoundPackage found = find_package(inputs->collection, package_id);
  // Either kind of source is enough. This check is also what makes both back() calls below valid.
  if (found.versions.empty() && found.locals.empty()) return std::unexpected(no_matching_package_error(package_id));

  // After the ascending sort, back() is the highest version, and of equal ones the last found. It
  // may be yanked or a pre-release, so the display name can come from a version that is not
  // offered as the update.
  std::stable_sort(found.versions.begin(), found.versions.end(), by_precedence);
  for (const PackageVersion* v : found.versions) {
    out.versions.push_back({v->version_text, v->yanked, compatible_with(*v, project->unity)});
  }
  if (!found.versions.empty()) {
    out.display_name = found.versions.back()->display_name;
    out.source = PackageSource::repo;
  } else {
    out.display_name = found.locals.back()->package.display_name;
    out.source = PackageSource::local;
  }
  // For a package that is not installed the field stays unset. Once it is installed the answer is
  // true or false, and false also covers the case that no version is admitted.
  if (installed != nullptr) {
    // Local packages are offered beside the repositories' versions, as the
    // planner offers them.
    const PackageVersion* newest =
        newest_version(offered_versions(found), project->unity, inputs->settings.show_prerelease_packages);
    out.update_available = newest != nullptr && compare_precedence(newest->version, installed->package.version) > 0;
  }
  out.cache_sourced = inputs->cache_sourced;
  return out;
}

PackageCatalogV01 package_catalog_v01(const PackageCatalogV02& c) {
  return {c.project_path, c.package_id, c.display_name, c.source, c.installed, c.update_available, c.versions};
}

std::expected<RepoCatalogV01, VpmError> vpm_repository_catalog(const VpmBackend& backend,
                                                               const std::optional<std::string>& repo_id,
                                                               const std::vector<std::string>& package_ids) {
  auto inputs = load_listing_inputs(backend);
  if (!inputs) return std::unexpected(inputs.error());
  const VpmSettings& settings = inputs->settings;
  const std::set<std::string> filter(package_ids.begin(), package_ids.end());

  RepoCatalogV01 out;
  out.cache_sourced = inputs->cache_sourced;
  std::set<std::string> addresses;
  for (const RepoSource& repo : inputs->collection.repos) {
    RepoCatalogRepoV01 entry{repo.id, repo.name, true, {}};
    for (const ListedPackage& package : repo.packages()) {
      // The fallback below dereferences the result of max_element, which would be the end iterator
      // for an empty list.
      if (package.versions.empty()) continue;
      std::vector<const PackageVersion*> versions;
      versions.reserve(package.versions.size());
      for (const PackageVersion& v : package.versions) versions.push_back(&v);
      // No project takes part here, so no Unity version is passed and none is ruled out for that
      // reason.
      const PackageVersion* newest = newest_version(versions, std::nullopt, settings.show_prerelease_packages);
      const PackageVersion* chosen = newest;
      // With no admitted version, as when all are pre-releases and those are switched off, the
      // highest one still supplies the names and description while the latest version stays null.
      if (chosen == nullptr) chosen = *std::max_element(versions.begin(), versions.end(), by_precedence);
      if (!filter.empty() && !filter.contains(chosen->package_id)) continue;
      entry.packages.push_back({chosen->package_id, chosen->display_name, chosen->description,
                                newest != nullptr ? std::optional(newest->version_text) : std::nullopt,
                                static_cast<std::uint64_t>(versions.size())});
    }
    // Recorded whatever the package filter kept, so that a loaded repository does not appear again
    // as a placeholder below.
    if (repo.url) addresses.insert(*repo.url);
    out.repos.push_back(std::move(entry));
  }

  if (!official_repo_hidden(settings) && !addresses.contains(official_repo_address())) {
    out.repos.push_back({std::nullopt, std::nullopt, false, {}});
  }
  if (!curated_repo_hidden(settings) && !addresses.contains(curated_repo_address())) {
    out.repos.push_back({std::nullopt, std::nullopt, false, {}});
  }
  // The effective settings hold no disabled repository any more.
  for (const UserRepo& r : settings.user_repos) {
    // A repository with an address counts as listed when that address was loaded; one without is
    // judged by its file. The entry made for the rest reports only whether the file is readable,
    // so it can be cached and still have no packages.
    if (r.url ? addresses.contains(*r.url) : listing_file_parses(backend.home, r.local_path)) continue;
    out.repos.push_back({r.id, r.name, repo_cache_readable(backend.home, r.local_path), {}});
  }

  if (repo_id) {
    // A null id differs from every given id, the empty string included, so the service
    // placeholders drop out whenever an id is asked for.
    std::erase_if(out.repos, [&](const RepoCatalogRepoV01& e) { return e.repo_id != repo_id; });
    if (out.repos.empty()) return std::unexpected(repo_not_found_error(*repo_id, kCorrCatalog));
  }
  return out;
}

std::expected<std::vector<InstalledPackageV1>, VpmError> vpm_list_installed_packages(const VpmBackend&,
                                                                                     const support::RootName& project_folder) {
  // Only the project is read, so broken settings or a broken state file do not affect this
  // listing.
  const auto project = load_vpm_project(project_folder);
  if (!project) return std::unexpected(vpm_project_load_error(kStepLoadProject, project.error()));
  std::vector<InstalledPackageV1> out;
  for (const InstalledPackage& p : project->installed) out.push_back(installed_v1(p));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.package_id < b.package_id; });
  return out;
}

std::expected<InstalledListingV02, VpmError> vpm_list_installed_with_updates(const VpmBackend& backend,
                                                                             const support::RootName& project_folder) {
  auto inputs = load_listing_inputs(backend);
  if (!inputs) return std::unexpected(inputs.error());
  const auto project = load_vpm_project(project_folder);
  if (!project) return std::unexpected(vpm_project_load_error(kStepLoadProject, project.error()));

  InstalledListingV02 out;
  out.cache_sourced = inputs->cache_sourced;
  out.packages.reserve(project->installed.size());
  for (const InstalledPackage& p : project->installed) {
    InstalledPackageV1 base = installed_v1(p);
    // The record's strings are moved out here, so the code below must use the entry's id and not
    // the base's. The last two fields stay unset unless an admitted version is found.
    InstalledPackageV02 entry{std::move(base.package_id), std::move(base.version), std::move(base.dependencies), {}, {}};
    const std::vector<const PackageVersion*> versions = offered_versions(find_package(inputs->collection, entry.package_id));
    if (const PackageVersion* newest =
            newest_version(versions, project->unity, inputs->settings.show_prerelease_packages)) {
      entry.latest_version = newest->version_text;
      // Strictly higher only: an installed 3.0.0 with 1.0.0 as the newest offer gives false, yet
      // 1.0.0 is still reported as latest.
      entry.update_available = compare_precedence(newest->version, p.package.version) > 0;
    }
    out.packages.push_back(std::move(entry));
  }
  std::stable_sort(out.packages.begin(), out.packages.end(),
                   [](const auto& a, const auto& b) { return a.package_id < b.package_id; });
  return out;
}

}  // namespace qor::pm::vpm

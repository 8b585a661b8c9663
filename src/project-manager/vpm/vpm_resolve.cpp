/*
 * Works out which locked packages a project lacks and installs them, for a project given by name
 * or held open. Both public overloads forward to one template, which needs just path() and a
 * matching load_vpm_project. Settings are read first, then the job lock is taken and the project
 * loaded under it. A project that needs nothing returns early; otherwise a package collection
 * feeds plan_resolution, and the plan is applied only when no package is left unresolved.
 */
#include "project-manager/vpm/vpm_resolve.h"

#include <algorithm>

#include "project-manager/vpm/package_changes.h"
#include "project-manager/vpm/package_install.h"
#include "project-manager/vpm/package_planner.h"
#include "project-manager/vpm/project_job_lock.h"
#include "project-manager/vpm/repo_state.h"

namespace qor::pm::vpm {

namespace {

// `folder` is the project as its caller names it or as it holds it open.
template <class Folder>
std::expected<ResolveOutcome, VpmError> resolve_in(const VpmBackend& backend, const Folder& folder) {
  // Read before the project is looked at, so settings that fail to load fail the call even when
  // nothing would need installing.
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(resolve_unavailable_error(settings.error()));
  auto effective = load_effective_settings(backend.home, *settings);
  if (!effective) return std::unexpected(listing_step_error(kStepReadState, effective.error()));

  // Taken before the load and held by scope until return, so the plan is applied under the same
  // lock as the project state it was computed from.
  ProjectJobLock lock(folder.path());
  auto project = load_vpm_project(folder);
  if (!project) return std::unexpected(resolve_project_load_error(project.error()));
  ResolveOutcome out;
  if (!needs_resolving(*project)) {
    for (const auto& [id, version] : project->manifest.dependencies) out.already_satisfied.push_back(id);
    return out;
  }

  auto collection = load_package_collection_with_refresh(*effective, backend.home, *backend.http, {}, backend.held.get());
  if (!collection) {
    collection = load_package_collection_from_cache(*effective, backend.home, backend.held.get());
    if (!collection) return std::unexpected(resolve_unavailable_error(collection.error()));
  }
  Resolution resolution = plan_resolution(*project, *collection);
  // One unresolved id stops the whole run: returning here, ahead of apply_pending_changes, avoids
  // a partial install.
  if (!resolution.unresolved.empty()) {
    for (std::string& id : resolution.unresolved) out.unresolved.push_back(unresolved_package_entry(std::move(id)));
    std::stable_sort(out.unresolved.begin(), out.unresolved.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  for (const auto& [id, change] : resolution.pending.changes) {
    // std::get throws when a change holds another kind, so this relies on plan_resolution yielding
    // installs alone.
    const auto& install = std::get<PackageInstall>(change);
    out.installed.push_back({id, install.package ? install.package->version_text : std::string(), install.source});
  }
  // The change map is ordered by id already; the sort states the contract.
  std::stable_sort(out.installed.begin(), out.installed.end(),
                   [](const ResolvedInstall& a, const ResolvedInstall& b) { return a.package_id < b.package_id; });
  auto applied = apply_pending_changes(*project, resolution.pending, *backend.http);
  if (!applied) return std::unexpected(apply_failed_error(applied.error(), kCorrResolve));
  out.kept_copies = std::move(*applied);
  return out;
}

}  // namespace

std::expected<ResolveOutcome, VpmError> vpm_resolve_project(const VpmBackend& backend, const support::RootName& folder) {
  return resolve_in(backend, folder);
}

std::expected<ResolveOutcome, VpmError> vpm_resolve_project(const VpmBackend& backend, const support::BeneathDir& folder) {
  return resolve_in(backend, folder);
}

}  // namespace qor::pm::vpm

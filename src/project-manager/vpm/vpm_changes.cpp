/*
 * Plans package installs and removals and carries them out. An install loads the settings, the
 * repository state, the package collection and the project in that order, resolves the requests
 * and gives the found versions to the planner; a removal plans from the project alone. A change
 * first takes the project's job lock, plans, compares that plan's digest with the confirmed one
 * and then writes. The previews and changes exist for a project given by name and for one held
 * open, and both forms share a template over the folder type.
 */
#include "project-manager/vpm/vpm_changes.h"

#include "project-manager/vpm/package_install.h"
#include "project-manager/vpm/project_job_lock.h"
#include "project-manager/vpm/repo_state.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

// Which planning runs: a preview, or the one planning of a change, which
// runs under the project's job lock and acts on the listings as they are now.
enum class Pass { preview, change };

// One planning's result, kept together so that a change applies the very `pending` its `summary`,
// and with it the digest, was made from. `project` is the project as loaded for that plan.
struct InstallPlan {
  VpmProject project;
  PendingChanges pending;
  ChangeSummary summary;
};

// `reach`: the package ids the planning starts from (the requests); the
// local packages it cannot reach from them are not looked at.
std::expected<PackageCollection, VpmError> load_collection(const VpmBackend& backend, const VpmSettings& settings,
                                                           Pass pass, const std::vector<std::string>& reach) {
  // Checked before the pass, so with the switch on a change plans from the cache as well and no
  // refresh is tried.
  if (backend.cache_only) {
    auto cached = load_package_collection_from_cache(settings, backend.home, backend.held.get(), &reach);
    if (!cached) return std::unexpected(vpm_preview_load_error(kStepLoadPackageCache, cached.error()));
    return std::move(*cached);
  }
  // A preview is a query: its refresh is bounded as a whole and the cache
  // serves when it fails. A change waits for every listing as it is now.
  std::optional<support::transfer::Clock::time_point> deadline;
  // One point in time, taken just before the refresh; loading the settings does not use up any of
  // it. For a change it stays empty.
  if (pass == Pass::preview) deadline = support::transfer::Clock::now() + backend.http->limits.query_refresh;
  auto refreshed = load_package_collection_with_refresh(settings, backend.home, *backend.http, deadline, backend.held.get(), &reach);
  if (refreshed) return std::move(*refreshed);
  // Only the preview may fall back: a change acts on listings as they are now.
  if (pass == Pass::change) return std::unexpected(vpm_preview_load_error(kStepLoadPackageCollection, refreshed.error()));
  // The refresh's own error is dropped here: when the cache fails too, the caller is told of the
  // cache step and not of the network failure before it.
  auto cached = load_package_collection_from_cache(settings, backend.home, backend.held.get(), &reach);
  if (!cached) return std::unexpected(vpm_preview_load_error(kStepLoadPackageCache, cached.error()));
  return std::move(*cached);
}

// `folder` is the project as its caller names it or as it has it open.
template <class Folder>
std::expected<InstallPlan, VpmError> plan_install(const VpmBackend& backend, const Folder& folder,
                                                  const std::vector<PackageRequestV1>& requests, Pass pass) {
  // The order of the loads decides which error is returned when several would fail: broken
  // settings hide an unreachable listing, and both hide a project that cannot be loaded.
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(vpm_preview_load_error(kStepLoadSettings, settings.error()));
  auto effective = load_effective_settings(backend.home, *settings);
  if (!effective) return std::unexpected(listing_step_error(kStepReadState, effective.error()));
  std::vector<std::string> reach;
  for (const PackageRequestV1& r : requests) reach.push_back(r.package_id);
  auto collection = load_collection(backend, *effective, pass, reach);
  if (!collection) return std::unexpected(collection.error());
  auto project = load_vpm_project(folder);
  if (!project) return std::unexpected(vpm_preview_load_error(kStepLoadProject, project.error()));

  // Runs parallel to `requests`: versions[i] belongs to requests[i]. A request without a version
  // still gets an empty slot, or the later ones would be matched with the wrong package.
  std::vector<std::optional<support::semver::Version>> versions;
  for (const PackageRequestV1& r : requests) {
    if (!r.version) {
      versions.emplace_back();
      continue;
    }
    auto v = support::semver::parse_version(*r.version);
    // This loop ends before the lookups start. For com.nothere without a version followed by com.a
    // at "1.x", the answer is the error for "1.x", not the one for com.nothere.
    if (!v) return std::unexpected(version_invalid_error(*r.version, kCorrPreview));
    versions.emplace_back(std::move(*v));
  }
  std::vector<FoundVersion> found;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto hit = find_requested_package(*collection, requests[i].package_id, versions[i]);
    // Stops at the first request without a match, in the caller's order, so one id is reported
    // even when several are unknown.
    if (!hit) return std::unexpected(no_matching_package_error(requests[i].package_id, kCorrPreview));
    found.push_back(*hit);
  }
  auto pending = plan_add_packages(*project, *collection, found);
  if (!pending) return std::unexpected(preview_failed_error(pending.error()));
  InstallPlan out{std::move(*project), std::move(*pending), {}};
  // Taken from `out.pending`, because `pending` has been moved from by now.
  out.summary = summarize_pending_changes(out.pending);
  return out;
}

// The digest covers the items, the conflicts and both legacy lists, so a difference in one of them
// is enough to make a confirmed plan drift, even when the packages to install are the same.
std::string digest_of(const ChangeSummary& s) {
  return preview_digest(s.items, s.conflicts, s.legacy_files, s.legacy_folders);
}

// What the change kept rather than deleting, after the items: said only
// when there is something. A package's copy is {"packageId", "folder"}, a
// legacy folder or file {"legacyPath", "folder"}, each folder the project's
// path joined with the kept place.
void add_kept_copies(Value& out, const VpmProject& project, const std::vector<KeptCopy>& kept) {
  if (kept.empty()) return;
  Value list = Value::array();
  for (const KeptCopy& k : kept) {
    Value entry = Value::object();
    // An empty package id marks the copy of a legacy folder or file, which is then named by its
    // path.
    if (k.package_id.empty()) {
      entry["legacyPath"] = k.legacy_path;
    } else {
      entry["packageId"] = k.package_id;
    }
    entry["folder"] = (project.root / k.folder).string();
    list.push_back(std::move(entry));
  }
  out["keptCopies"] = std::move(list);
}

// `key` is "applied" or "removed". The items are those of the plan; what the run itself reports,
// the kept copies, is added afterwards by add_kept_copies.
Value result_object(const char* key, const ChangeSummary& summary) {
  Value out = Value::object();
  out[key] = write_change_items_value(summary.items);
  return out;
}

// The planning shared by the removal's preview and the removal. `step` goes into the text of a
// refused plan; a project that fails to load is reported under its own step.
template <class Folder>
std::expected<std::pair<VpmProject, PendingChanges>, VpmError> plan_removing(const Folder& folder,
                                                                           const std::vector<std::string>& ids,
                                                                           std::string_view step) {
  auto project = load_vpm_project(folder);
  if (!project) return std::unexpected(vpm_project_load_error(kStepLoadProject, project.error()));
  auto pending = plan_removal(*project, ids);
  if (!pending) return std::unexpected(vpm_removal_error(pending.error(), step));
  return std::pair{std::move(*project), std::move(*pending)};
}

}  // namespace

// Takes no job lock, so the project may change once this has returned. The change notices that by
// planning again and comparing digests.
std::expected<ChangePreviewV1, VpmError> vpm_preview_changes(const VpmBackend& backend, const support::RootName& project,
                                                             const std::vector<PackageRequestV1>& requests) {
  auto plan = plan_install(backend, project, requests, Pass::preview);
  if (!plan) return std::unexpected(plan.error());
  return change_preview(plan->summary);
}

std::expected<ChangePreviewV1, VpmError> vpm_preview_changes(const VpmBackend& backend,
                                                             const support::BeneathDir& project,
                                                             const std::vector<PackageRequestV1>& requests) {
  auto plan = plan_install(backend, project, requests, Pass::preview);
  if (!plan) return std::unexpected(plan.error());
  return change_preview(plan->summary);
}

namespace {

// The install behind both overloads. `name_now` is handed through to apply_pending_changes;
// callers that leave it out get true.
template <class Folder>
std::expected<Value, VpmError> apply_changes_to(const VpmBackend& backend, const Folder& project,
                                                const std::vector<PackageRequestV1>& requests,
                                                const std::string& confirmed_digest, bool name_now = true) {
  // One plan, made and applied under the lock: what is compared with the
  // confirmed digest is exactly what is applied.
  ProjectJobLock lock(project.path());
  // The lock is held until this function returns. Taken after the planning, it would let another
  // job write between the loading of the project and the applying of a plan made for its earlier
  // state.
  auto plan = plan_install(backend, project, requests, Pass::change);
  if (!plan) return std::unexpected(plan.error());
  // An exact string comparison, made before anything is applied. A digest that is shortened or in
  // other letter case is refused like that of another plan.
  if (digest_of(plan->summary) != confirmed_digest) return std::unexpected(preview_drift_error(kCorrApply));
  auto applied = apply_pending_changes(plan->project, plan->pending, *backend.http, name_now);
  if (!applied) return std::unexpected(apply_failed_error(applied.error(), kCorrApply));
  Value out = result_object("applied", plan->summary);
  add_kept_copies(out, plan->project, *applied);
  return out;
}

}  // namespace

std::expected<Value, VpmError> vpm_apply_changes(const VpmBackend& backend, const support::RootName& project,
                                                 const std::vector<PackageRequestV1>& requests,
                                                 const std::string& confirmed_digest) {
  return apply_changes_to(backend, project, requests, confirmed_digest);
}

std::expected<Value, VpmError> vpm_apply_changes(const VpmBackend& backend, const support::BeneathDir& project,
                                                 const std::vector<PackageRequestV1>& requests,
                                                 const std::string& confirmed_digest, bool name_now) {
  return apply_changes_to(backend, project, requests, confirmed_digest, name_now);
}

// Just the not-installed kind carries the ids as a separate parameter; the other kinds have them
// at most within the text.
VpmError vpm_removal_error(const RemovalFailure& failure, std::string_view step) {
  std::string reason = step_reason(step, failure.text);
  if (failure.kind != RemovalFailure::Kind::not_installed) return removal_failed_error(std::move(reason));
  std::string packages;
  // Puts the separator before each id but the first: com.zz and com.yy become "com.zz, com.yy".
  for (const std::string& id : failure.packages) packages += (packages.empty() ? "" : ", ") + id;
  return package_not_installed_error(std::move(reason), std::move(packages));
}

// The backend is left unnamed because nothing of it is needed: no listing is looked up and no
// request is made.
std::expected<ChangePreviewV1, VpmError> vpm_preview_removal(const VpmBackend&, const support::RootName& project,
                                                             const std::vector<std::string>& package_ids) {
  auto plan = plan_removing(project, package_ids, kStepRemovalPreview);
  if (!plan) return std::unexpected(plan.error());
  return change_preview(summarize_pending_changes(plan->second));
}

std::expected<ChangePreviewV1, VpmError> vpm_preview_removal(const VpmBackend&, const support::BeneathDir& project,
                                                             const std::vector<std::string>& package_ids) {
  auto plan = plan_removing(project, package_ids, kStepRemovalPreview);
  if (!plan) return std::unexpected(plan.error());
  return change_preview(summarize_pending_changes(plan->second));
}

namespace {

// The removal behind both overloads, in the order of apply_changes_to: lock, plan, compare, apply.
template <class Folder>
std::expected<Value, VpmError> remove_packages_from(const VpmBackend& backend, const Folder& project,
                                                    const std::vector<std::string>& package_ids,
                                                    const std::string& confirmed_digest) {
  ProjectJobLock lock(project.path());
  // Uses the preview's step, so a refusal reads the same in both calls. Planning comes before the
  // digest comparison: once com.a has been removed, repeating the call gives package_not_installed
  // and not preview_drift.
  auto plan = plan_removing(project, package_ids, kStepRemovalPreview);
  if (!plan) return std::unexpected(plan.error());
  const ChangeSummary summary = summarize_pending_changes(plan->second);
  if (digest_of(summary) != confirmed_digest) return std::unexpected(preview_drift_error(kCorrRemove));
  auto applied = apply_pending_changes(plan->first, plan->second, *backend.http);
  if (!applied) return std::unexpected(apply_failed_error(applied.error(), kCorrRemove));
  Value out = result_object("removed", summary);
  add_kept_copies(out, plan->first, *applied);
  return out;
}

}  // namespace

std::expected<Value, VpmError> vpm_remove_packages(const VpmBackend& backend, const support::RootName& project,
                                                   const std::vector<std::string>& package_ids,
                                                   const std::string& confirmed_digest) {
  return remove_packages_from(backend, project, package_ids, confirmed_digest);
}

std::expected<Value, VpmError> vpm_remove_packages(const VpmBackend& backend, const support::BeneathDir& project,
                                                   const std::vector<std::string>& package_ids,
                                                   const std::string& confirmed_digest) {
  return remove_packages_from(backend, project, package_ids, confirmed_digest);
}

}  // namespace qor::pm::vpm

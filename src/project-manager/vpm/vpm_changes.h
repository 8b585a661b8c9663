#pragma once
// Previewing and carrying out package changes of a project: installing
// requested packages and removing packages. Each change is two calls: a
// preview returns a ChangePreviewV1 with its digest; the change itself is
// given the same request and the digest the user confirmed, plans again and
// refuses with qor.vpm.preview_drift (project untouched) when the digest is
// not the confirmed one, byte for byte.
//
// The change operations plan a second time under the project's job lock
// (project_job_lock.h) and keep it until the project is written, so two
// jobs on one project run one after the other; the later one then sees the
// changed project and drifts. Every call loads settings, collection and
// project afresh; nothing is kept between calls.

#include <expected>
#include <string>
#include <vector>

#include "project-manager/vpm/package_changes.h"
#include "project-manager/vpm/package_planner.h"
#include "project-manager/vpm/vpm_backend.h"

namespace qor::pm::vpm {

// The preview of installing `requests` (caller's order). Errors:
// qor.vpm.preview_failed (corr-vpm-lib) with the step "loading VPM
// settings", "loading package cache" or "loading project";
// qor.vpm.backend_unavailable when the repository state file cannot be read;
// qor.vpm.no_matching_package for a version text that is no version (all are
// parsed before any lookup; errors.vpm.versionInvalid) or a request nothing
// matches; qor.vpm.preview_failed (corr-vpm-preview) when planning fails.
// With the cache-only switch the collection comes from the cache, else with
// refresh, falling back to the cache when the refresh fails.
std::expected<ChangePreviewV1, VpmError> vpm_preview_changes(const VpmBackend& backend, const support::RootName& project,
                                                             const std::vector<PackageRequestV1>& requests);
// The same for a project the caller has open (one it made itself).
std::expected<ChangePreviewV1, VpmError> vpm_preview_changes(const VpmBackend& backend,
                                                             const support::BeneathDir& project,
                                                             const std::vector<PackageRequestV1>& requests);

// Installs `requests` when their plan still has `confirmed_digest`; returns
// {"applied": [items]}, with "keptCopies": [{"packageId", "folder"}] after
// it when the install kept copies it replaced or removed, or an earlier
// change kept and no answer named ({"legacyPath", "folder"} for a legacy
// folder or file; package_install.h), each folder as the project's path
// joined with the kept copy's place. Plans once, under the project's job lock, and
// applies that plan: a different digest is qor.vpm.preview_drift
// (corr-vpm-apply) with nothing changed. The planning's errors are the
// preview's, except that the collection is loaded with refresh only (step
// "loading package collection") unless cache-only; a failed install is
// qor.vpm.apply_failed (corr-vpm-apply).
std::expected<support::json::Value, VpmError> vpm_apply_changes(const VpmBackend& backend, const support::RootName& project,
                                                                const std::vector<PackageRequestV1>& requests,
                                                                const std::string& confirmed_digest);
// The same for a project the caller has open (a work project it opened
// below the data folder). With `name_now` false the kept copies stay marked
// until the caller has stored the answer naming them (apply_pending_changes).
std::expected<support::json::Value, VpmError> vpm_apply_changes(const VpmBackend& backend,
                                                                const support::BeneathDir& project,
                                                                const std::vector<PackageRequestV1>& requests,
                                                                const std::string& confirmed_digest,
                                                                bool name_now = true);

// The preview of removing `package_ids` (caller's order); needs neither
// settings nor repositories. Errors: qor.vpm.project_load_failed (step
// "loading project"); vpm_removal_error with step "calculating removal
// preview".
std::expected<ChangePreviewV1, VpmError> vpm_preview_removal(const VpmBackend& backend, const support::RootName& project,
                                                             const std::vector<std::string>& package_ids);
// The same for a project the caller holds open.
std::expected<ChangePreviewV1, VpmError> vpm_preview_removal(const VpmBackend& backend,
                                                             const support::BeneathDir& project,
                                                             const std::vector<std::string>& package_ids);

// Removes `package_ids` when their plan still has `confirmed_digest`;
// returns {"removed": [items]}, with "keptCopies" after it as the install's
// answer has it when a removed folder was not known to be what the
// installer put there (it is kept, not deleted). Plans once, under the project's job lock,
// with the preview's errors, and removes what that plan says: a different
// digest is qor.vpm.preview_drift (corr-vpm-remove) with nothing changed; a
// failed removal is qor.vpm.apply_failed (corr-vpm-remove) with the client's
// text alone.
std::expected<support::json::Value, VpmError> vpm_remove_packages(const VpmBackend& backend, const support::RootName& project,
                                                                  const std::vector<std::string>& package_ids,
                                                                  const std::string& confirmed_digest);
// The same for a project the caller holds open (under its project lock):
// loaded and changed below that folder, never through its name.
std::expected<support::json::Value, VpmError> vpm_remove_packages(const VpmBackend& backend,
                                                                  const support::BeneathDir& project,
                                                                  const std::vector<std::string>& package_ids,
                                                                  const std::string& confirmed_digest);

// A refused removal plan as its error: "not installed" is
// qor.vpm.package_not_installed with `packages` (the ids joined with ", "),
// the others qor.vpm.preview_failed; both errors.vpm.removeFailed with
// reason "<step>: <client text>".
VpmError vpm_removal_error(const RemovalFailure& failure, std::string_view step);

}  // namespace qor::pm::vpm

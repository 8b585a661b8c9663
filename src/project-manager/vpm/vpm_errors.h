#pragma once
// The `qor.vpm.` errors of the VPM client: each builder makes the one
// AppErrorV1 its situation calls for (schema version 1, not recoverable, not
// retryable, the correlation tag as correlationId, every parameter a text).
// A reason that names a step is "<step>: <error text>" (step_reason).
//
// Pure functions; they never fail.

#include <string>
#include <string_view>

#include "orchestrator/task_runtime/task_errors.h"

namespace qor::pm::vpm {

using VpmError = orchestrator::TaskAppError;

// Correlation tags.
inline constexpr std::string_view kCorrLibInit = "corr-vpm-lib-init";
inline constexpr std::string_view kCorrCatalog = "corr-vpm-catalog";
inline constexpr std::string_view kCorrRepoWrite = "corr-vpm-repo-write";
inline constexpr std::string_view kCorrLocalPackage = "corr-vpm-local-package";
inline constexpr std::string_view kCorrLib = "corr-vpm-lib";
inline constexpr std::string_view kCorrPreview = "corr-vpm-preview";
inline constexpr std::string_view kCorrApply = "corr-vpm-apply";
inline constexpr std::string_view kCorrRemove = "corr-vpm-remove";
inline constexpr std::string_view kCorrResolve = "corr-vpm-resolve";

// Step texts shared by several operations.
inline constexpr std::string_view kStepLoadIsolatedSettings = "loading isolated VPM settings";
inline constexpr std::string_view kStepSaveIsolatedSettings = "saving isolated VPM settings";
inline constexpr std::string_view kStepLoadSettings = "loading VPM settings";
inline constexpr std::string_view kStepLoadPackageCache = "loading package cache";
inline constexpr std::string_view kStepReadState = "reading the QOR repository state file";
inline constexpr std::string_view kStepWriteState = "writing the QOR repository state file";
inline constexpr std::string_view kStepLoadPackageCollection = "loading package collection";
inline constexpr std::string_view kStepLoadProject = "loading project";
inline constexpr std::string_view kStepRemovalPreview = "calculating removal preview";

// "<step>: <error>".
std::string step_reason(std::string_view step, std::string_view error);

// qor.vpm.backend_unavailable, corr-vpm-lib-init: opening failed.
VpmError backend_init_error(std::string reason);
// qor.vpm.backend_unavailable, corr-vpm-catalog: a listing step failed
// (reason = step_reason(step, error)).
VpmError listing_step_error(std::string_view step, std::string_view error);
// qor.vpm.repo_invalid (validation, corr-vpm-repo-write).
VpmError repo_invalid_error(std::string reason);
// qor.vpm.repo_not_found (validation) with parameter repoId; the tag is
// corr-vpm-repo-write unless given.
VpmError repo_not_found_error(std::string repo_id, std::string_view correlation = kCorrRepoWrite);
// qor.vpm.repo_write_failed (external_failure, corr-vpm-repo-write).
VpmError repo_write_failed_error(std::string reason);
// qor.vpm.repo_fetch_failed (external_failure, corr-vpm-repo-write).
VpmError repo_fetch_failed_error(std::string reason);
// qor.vpm.local_package_invalid (validation, corr-vpm-local-package).
VpmError local_package_invalid_error(std::string reason);
// qor.vpm.local_package_register_failed (external_failure, corr-vpm-local-package).
VpmError local_package_register_failed_error(std::string reason);
// qor.vpm.no_matching_package (dependency, errors.vpm.noMatchingPackage) with
// parameter package; the tag is corr-vpm-catalog unless given.
VpmError no_matching_package_error(std::string package, std::string_view correlation = kCorrCatalog);
// qor.vpm.project_load_failed (external_failure, corr-vpm-lib), reason =
// step_reason(step, error).
VpmError vpm_project_load_error(std::string_view step, std::string_view error);

// qor.vpm.preview_failed (external_failure, errors.vpm.previewFailed,
// corr-vpm-lib), reason = step_reason(step, error): a change preview or
// apply could not load its settings, collection or project.
VpmError vpm_preview_load_error(std::string_view step, std::string_view error);
// qor.vpm.no_matching_package (validation, errors.vpm.versionInvalid) with
// parameter version = the text received.
VpmError version_invalid_error(std::string version, std::string_view correlation);
// qor.vpm.preview_failed (external_failure, errors.vpm.previewFailed,
// corr-vpm-preview), reason = the client's text.
VpmError preview_failed_error(std::string reason);
// qor.vpm.apply_failed (external_failure, errors.vpm.applyFailed), reason =
// the client's text.
VpmError apply_failed_error(std::string reason, std::string_view correlation);
// qor.vpm.preview_drift (conflict, errors.vpm.previewDrift), no parameters.
VpmError preview_drift_error(std::string_view correlation);
// qor.vpm.package_not_installed (validation, errors.vpm.removeFailed,
// corr-vpm-remove) with reason and packages.
VpmError package_not_installed_error(std::string reason, std::string packages);
// qor.vpm.preview_failed (external_failure, errors.vpm.removeFailed,
// corr-vpm-remove) with reason.
VpmError removal_failed_error(std::string reason);
// qor.vpm.backend_unavailable (unavailable, corr-vpm-resolve), reason = the
// error text alone.
VpmError resolve_unavailable_error(std::string reason);
// qor.vpm.project_load_failed (external_failure, corr-vpm-resolve), reason =
// the error text alone.
VpmError resolve_project_load_error(std::string reason);

// Project creation from a template: qor.vpm.template_missing with
// corr-vpm-create, told apart by category and message key.
inline constexpr std::string_view kCorrCreate = "corr-vpm-create";
// validation, errors.vpm.projectNameInvalid, parameter name.
VpmError project_name_invalid_error(std::string name);
// validation, errors.vpm.projectExists, parameter name.
VpmError project_exists_error(std::string name);
// dependency, errors.vpm.templateMissing, parameter template.
VpmError template_missing_error(std::string template_name);
// external_failure, errors.vpm.templateCopyFailed, parameter reason.
VpmError template_copy_failed_error(std::string reason);

}  // namespace qor::pm::vpm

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

// Step texts shared by several operations.
inline constexpr std::string_view kStepLoadIsolatedSettings = "loading isolated VPM settings";
inline constexpr std::string_view kStepSaveIsolatedSettings = "saving isolated VPM settings";
inline constexpr std::string_view kStepLoadSettings = "loading VPM settings";
inline constexpr std::string_view kStepLoadPackageCache = "loading package cache";
inline constexpr std::string_view kStepReadState = "reading the QOR repository state file";
inline constexpr std::string_view kStepWriteState = "writing the QOR repository state file";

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

}  // namespace qor::pm::vpm

/*
 * Turns each kind of package manager failure into an application error with a stable code, a
 * category, a message key, a correlation tag and usually one named parameter for the message.
 * Nearly all of them go through one helper that adds the code and key prefixes. Code and key are
 * chosen separately: several failures share a code and differ in key, category or tag, so code
 * alone does not identify the failure.
 */
#include "project-manager/vpm/vpm_errors.h"

namespace qor::pm::vpm {
namespace {

using orchestrator::ErrorCategory;
using orchestrator::app_error_new;
using orchestrator::app_error_with_param;

// Takes code and key without their prefixes: "repo_invalid" becomes qor.vpm.repo_invalid and
// "repoInvalid" becomes errors.vpm.repoInvalid. Four neighbouring arguments are strings or views,
// so swapping key, tag and param still compiles.
VpmError make(std::string_view reason_code, ErrorCategory category, std::string_view key, std::string_view tag,
              std::string_view param, std::string value) {
  return app_error_with_param(
      app_error_new("qor.vpm." + std::string(reason_code), category, "errors.vpm." + std::string(key), std::string(tag)),
      std::string(param), std::move(value));
}

}  // namespace

// Puts the failing step before its error, so step "read" with error "denied" gives "read: denied".
std::string step_reason(std::string_view step, std::string_view error) {
  return std::string(step) + ": " + std::string(error);
}

// Same code, category and key as listing_step_error and resolve_unavailable_error; only the
// correlation tag tells the three apart.
VpmError backend_init_error(std::string reason) {
  return make("backend_unavailable", ErrorCategory::unavailable, "backendUnavailable", kCorrLibInit, "reason",
              std::move(reason));
}

VpmError listing_step_error(std::string_view step, std::string_view error) {
  return make("backend_unavailable", ErrorCategory::unavailable, "backendUnavailable", kCorrCatalog, "reason",
              step_reason(step, error));
}

VpmError repo_invalid_error(std::string reason) {
  return make("repo_invalid", ErrorCategory::validation, "repoInvalid", kCorrRepoWrite, "reason", std::move(reason));
}

// The tag comes from the caller, so one error can serve several operations.
VpmError repo_not_found_error(std::string repo_id, std::string_view correlation) {
  return make("repo_not_found", ErrorCategory::validation, "repoNotFound", correlation, "repoId", std::move(repo_id));
}

VpmError repo_write_failed_error(std::string reason) {
  return make("repo_write_failed", ErrorCategory::external_failure, "repoWriteFailed", kCorrRepoWrite, "reason",
              std::move(reason));
}

// Carries the same tag as the repository write errors, so a failed fetch is told from a failed
// write by its code and key.
VpmError repo_fetch_failed_error(std::string reason) {
  return make("repo_fetch_failed", ErrorCategory::external_failure, "repoFetchFailed", kCorrRepoWrite, "reason",
              std::move(reason));
}

VpmError local_package_invalid_error(std::string reason) {
  return make("local_package_invalid", ErrorCategory::validation, "localPackageInvalid", kCorrLocalPackage, "reason",
              std::move(reason));
}

VpmError local_package_register_failed_error(std::string reason) {
  return make("local_package_register_failed", ErrorCategory::external_failure, "localPackageRegisterFailed",
              kCorrLocalPackage, "reason", std::move(reason));
}

// Shares its code with version_invalid_error, but is a dependency failure and names the package
// rather than the version.
VpmError no_matching_package_error(std::string package, std::string_view correlation) {
  return make("no_matching_package", ErrorCategory::dependency, "noMatchingPackage", correlation, "package",
              std::move(package));
}

VpmError vpm_project_load_error(std::string_view step, std::string_view error) {
  return make("project_load_failed", ErrorCategory::external_failure, "projectLoadFailed", kCorrLib, "reason",
              step_reason(step, error));
}

// Same code and key as preview_failed_error, under the library tag and with the failing step in
// the reason.
VpmError vpm_preview_load_error(std::string_view step, std::string_view error) {
  return make("preview_failed", ErrorCategory::external_failure, "previewFailed", kCorrLib, "reason",
              step_reason(step, error));
}

// Bad input, hence the validation category, although the code is that of a package that could not
// be matched.
VpmError version_invalid_error(std::string version, std::string_view correlation) {
  return make("no_matching_package", ErrorCategory::validation, "versionInvalid", correlation, "version",
              std::move(version));
}

VpmError preview_failed_error(std::string reason) {
  return make("preview_failed", ErrorCategory::external_failure, "previewFailed", kCorrPreview, "reason",
              std::move(reason));
}

VpmError apply_failed_error(std::string reason, std::string_view correlation) {
  return make("apply_failed", ErrorCategory::external_failure, "applyFailed", correlation, "reason",
              std::move(reason));
}

// Has no parameter, so it bypasses make and spells out both prefixes; a change to the prefixes
// there must be repeated here.
VpmError preview_drift_error(std::string_view correlation) {
  return app_error_new("qor.vpm.preview_drift", ErrorCategory::conflict, "errors.vpm.previewDrift",
                        std::string(correlation));
}

// The only error here with two parameters: make sets the reason, and the outer call adds
// `packages`, which the caller passes as one ready string.
VpmError package_not_installed_error(std::string reason, std::string packages) {
  return app_error_with_param(make("package_not_installed", ErrorCategory::validation, "removeFailed", kCorrRemove,
                                    "reason", std::move(reason)),
                               "packages", std::move(packages));
}

// Reports a preview_failed code with the removal message, so code that branches on the error code
// sees a failed preview while the key speaks of removal.
VpmError removal_failed_error(std::string reason) {
  return make("preview_failed", ErrorCategory::external_failure, "removeFailed", kCorrRemove, "reason",
              std::move(reason));
}

VpmError resolve_unavailable_error(std::string reason) {
  return make("backend_unavailable", ErrorCategory::unavailable, "backendUnavailable", kCorrResolve, "reason",
              std::move(reason));
}

// Matches vpm_project_load_error except for the tag, and takes the finished reason instead of a
// step and an error.
VpmError resolve_project_load_error(std::string reason) {
  return make("project_load_failed", ErrorCategory::external_failure, "projectLoadFailed", kCorrResolve, "reason",
              std::move(reason));
}

// This and the three errors below share the code template_missing; key and category separate a bad
// name, an existing project, an absent template and a failed copy.
VpmError project_name_invalid_error(std::string name) {
  return make("template_missing", ErrorCategory::validation, "projectNameInvalid", kCorrCreate, "name", std::move(name));
}

VpmError project_exists_error(std::string name) {
  return make("template_missing", ErrorCategory::validation, "projectExists", kCorrCreate, "name", std::move(name));
}

// Passes its value as `template`, not `name`, so the message text must use that placeholder.
VpmError template_missing_error(std::string template_name) {
  return make("template_missing", ErrorCategory::dependency, "templateMissing", kCorrCreate, "template",
              std::move(template_name));
}

// An external failure rather than a dependency one, with a reason in place of the template's name.
VpmError template_copy_failed_error(std::string reason) {
  return make("template_missing", ErrorCategory::external_failure, "templateCopyFailed", kCorrCreate, "reason",
              std::move(reason));
}

}  // namespace qor::pm::vpm

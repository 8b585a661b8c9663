// Every qor.vpm. error this client raises, as its JSON object.

#include "project-manager/vpm/vpm_errors.h"

#include <gtest/gtest.h>

namespace qor::pm::vpm::vpm_errors_test {
namespace {

// The compact form has no white space and spells out the whole object, so comparing it as text
// also checks the order of members and that no extra member appears.
std::string json(const VpmError& e) { return support::json::write_compact(orchestrator::task_error_to_json(e)); }

// Joins the expected text by hand instead of through the JSON writer, so a change in the writer's
// output shows up as a failure. The arguments go in without escaping: a row whose text holds a
// quote or a backslash would need its own literal. It fits errors with exactly one parameter; the
// others are spelled out at the end of the test.
std::string expected(std::string_view code, std::string_view category, std::string_view key, std::string_view param,
                     std::string_view value, std::string_view tag) {
  // The two prefixes are added here, so a row passes "repo_invalid" and "repoInvalid" to get
  // qor.vpm.repo_invalid and errors.vpm.repoInvalid. Both flags are fixed at false, which holds
  // every row to errors that are neither recoverable nor retryable.
  return "{\"schemaVersion\":1,\"code\":\"qor.vpm." + std::string(code) + "\",\"category\":\"" + std::string(category) +
         "\",\"messageKey\":\"errors.vpm." + std::string(key) + "\",\"params\":{\"" + std::string(param) + "\":\"" +
         std::string(value) + "\"},\"recoverable\":false,\"retryable\":false,\"correlationId\":\"" + std::string(tag) +
         "\"}";
}

// Pins the exact serialized form of the builders called here. Changing a code, category, message
// key, parameter name or correlation tag in one of them must be matched by a change in its row.
TEST(VpmErrors, ShapesFollowTheCodeTable) {
  struct Row {
    VpmError error;
    std::string json;
  };
  // Several rows share a code and differ elsewhere, so the code alone does not identify an error:
  // preview_failed appears with previewFailed under corr-vpm-lib and corr-vpm-preview, and with
  // removeFailed under corr-vpm-remove. The repo_not_found pair checks the default tag and a given
  // one. Rows built from a step check the joined reason, as kStepLoadSettings with "bad" gives
  // "loading VPM settings: bad".
  const Row rows[] = {
      {backend_init_error("no threads"),
       expected("backend_unavailable", "unavailable", "backendUnavailable", "reason", "no threads", "corr-vpm-lib-init")},
      {listing_step_error(kStepLoadSettings, "bad"),
       expected("backend_unavailable", "unavailable", "backendUnavailable", "reason", "loading VPM settings: bad",
                "corr-vpm-catalog")},
      {repo_invalid_error("url is not an https address"),
       expected("repo_invalid", "validation", "repoInvalid", "reason", "url is not an https address",
                "corr-vpm-repo-write")},
      {repo_not_found_error("com.a"),
       expected("repo_not_found", "validation", "repoNotFound", "repoId", "com.a", "corr-vpm-repo-write")},
      {repo_not_found_error("com.a", kCorrCatalog),
       expected("repo_not_found", "validation", "repoNotFound", "repoId", "com.a", "corr-vpm-catalog")},
      {repo_write_failed_error(step_reason(kStepSaveIsolatedSettings, "disk full")),
       expected("repo_write_failed", "external_failure", "repoWriteFailed", "reason",
                "saving isolated VPM settings: disk full", "corr-vpm-repo-write")},
      {repo_fetch_failed_error("official SDK feed exceeds the metadata budget"),
       expected("repo_fetch_failed", "external_failure", "repoFetchFailed", "reason",
                "official SDK feed exceeds the metadata budget", "corr-vpm-repo-write")},
      {local_package_invalid_error("package.json is missing"),
       expected("local_package_invalid", "validation", "localPackageInvalid", "reason", "package.json is missing",
                "corr-vpm-local-package")},
      {local_package_register_failed_error(step_reason(kStepLoadIsolatedSettings, "x")),
       expected("local_package_register_failed", "external_failure", "localPackageRegisterFailed", "reason",
                "loading isolated VPM settings: x", "corr-vpm-local-package")},
      {vpm_project_load_error("opening the manager project registry", "gone"),
       expected("project_load_failed", "external_failure", "projectLoadFailed", "reason",
                "opening the manager project registry: gone", "corr-vpm-lib")},
      {vpm_preview_load_error(kStepLoadPackageCollection, "down"),
       expected("preview_failed", "external_failure", "previewFailed", "reason", "loading package collection: down",
                "corr-vpm-lib")},
      {version_invalid_error("1.x", kCorrPreview),
       expected("no_matching_package", "validation", "versionInvalid", "version", "1.x", "corr-vpm-preview")},
      {preview_failed_error("no plan"),
       expected("preview_failed", "external_failure", "previewFailed", "reason", "no plan", "corr-vpm-preview")},
      {apply_failed_error("disk full", kCorrRemove),
       expected("apply_failed", "external_failure", "applyFailed", "reason", "disk full", "corr-vpm-remove")},
      {removal_failed_error("calculating removal preview: x"),
       expected("preview_failed", "external_failure", "removeFailed", "reason", "calculating removal preview: x",
                "corr-vpm-remove")},
      {resolve_unavailable_error("no cache"),
       expected("backend_unavailable", "unavailable", "backendUnavailable", "reason", "no cache", "corr-vpm-resolve")},
      {resolve_project_load_error("gone"),
       expected("project_load_failed", "external_failure", "projectLoadFailed", "reason", "gone", "corr-vpm-resolve")},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the rows that differ.
  for (const Row& row : rows) EXPECT_EQ(json(row.error), row.json);
  // With no parameters the params member is left out altogether, not written as an empty object,
  // which is why expected() cannot build this text.
  EXPECT_EQ(json(preview_drift_error(kCorrApply)),
            "{\"schemaVersion\":1,\"code\":\"qor.vpm.preview_drift\",\"category\":\"conflict\","
            "\"messageKey\":\"errors.vpm.previewDrift\",\"recoverable\":false,\"retryable\":false,"
            "\"correlationId\":\"corr-vpm-apply\"}");
  // The parameters are written as packages, then reason, although the builder takes the reason
  // first. The package list is one text, "a, b", not an array.
  EXPECT_EQ(json(package_not_installed_error("r", "a, b")),
            "{\"schemaVersion\":1,\"code\":\"qor.vpm.package_not_installed\",\"category\":\"validation\","
            "\"messageKey\":\"errors.vpm.removeFailed\",\"params\":{\"packages\":\"a, b\",\"reason\":\"r\"},"
            "\"recoverable\":false,\"retryable\":false,\"correlationId\":\"corr-vpm-remove\"}");
}

}  // namespace
}  // namespace qor::pm::vpm

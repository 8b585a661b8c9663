// Every qor.vpm. error this client raises, as its JSON object.

#include "project-manager/vpm/vpm_errors.h"

#include <gtest/gtest.h>

namespace qor::pm::vpm {
namespace {

std::string json(const VpmError& e) { return support::json::write_compact(orchestrator::task_error_to_json(e)); }

std::string expected(std::string_view code, std::string_view category, std::string_view key, std::string_view param,
                     std::string_view value, std::string_view tag) {
  return "{\"schemaVersion\":1,\"code\":\"qor.vpm." + std::string(code) + "\",\"category\":\"" + std::string(category) +
         "\",\"messageKey\":\"errors.vpm." + std::string(key) + "\",\"params\":{\"" + std::string(param) + "\":\"" +
         std::string(value) + "\"},\"recoverable\":false,\"retryable\":false,\"correlationId\":\"" + std::string(tag) +
         "\"}";
}

TEST(VpmErrors, ShapesFollowTheCodeTable) {
  struct Row {
    VpmError error;
    std::string json;
  };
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
  };
  for (const Row& row : rows) EXPECT_EQ(json(row.error), row.json);
}

}  // namespace
}  // namespace qor::pm::vpm

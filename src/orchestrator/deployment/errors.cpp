/*
 * Gives deployment codes, activities and step progress the form in which they are reported. An
 * error's category is worked out from the text of its code, while activities are encoded through a
 * member table and progress is built by hand as a JSON object.
 */
#include "orchestrator/deployment/errors.h"

#include <algorithm>
#include <array>

namespace qor::codec {

using orchestrator::DeploymentActivity;

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const Members<DeploymentActivity>& Record<DeploymentActivity>::members() {
  static const auto m = codec::members<DeploymentActivity>(
      required("phase", &DeploymentActivity::phase),
      optional("editorVersion", &DeploymentActivity::editor_version, omit_when_none),
      optional("source", &DeploymentActivity::source, omit_when_none),
      optional("completedBytes", &DeploymentActivity::completed_bytes, omit_when_none, u64),
      optional("totalBytes", &DeploymentActivity::total_bytes, omit_when_none, u64),
      optional("cause", &DeploymentActivity::cause, omit_when_none));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {
namespace {

// Codes are matched whole, so a new one missing here is reported as a conflict. Keep the size
// equal to the number of entries: a larger size would add empty views, and an empty code would
// then match.
constexpr std::array<std::string_view, 16> EXTERNAL_FAILURES = {
    "qor.deployment.process_failed",          "qor.deployment.install_failed",
    "qor.deployment.elevation_required",      "qor.deployment.elevation_declined",
    "qor.deployment.verification_failed",     "qor.deployment.installer_timed_out",
    "qor.deployment.cli_acquisition_failed",  "qor.deployment.cli_integrity_failed",
    "qor.deployment.vendor_install_failed",   "qor.deployment.vendor_result_unreadable",
    "qor.deployment.editor_download_failed",  "qor.deployment.editor_integrity_failed",
    "qor.deployment.editor_source_changed",   "qor.deployment.editor_registration_failed",
    "qor.deployment.installer_download_failed", "qor.deployment.installer_integrity_failed",
};

}  // namespace

ErrorCategory deployment_error_category(std::string_view code) {
  // Tested first and anywhere in the code, so a code containing "invalid_" is validation even if
  // it is also listed above.
  if (code.find("invalid_") != std::string_view::npos) return ErrorCategory::validation;
  if (std::find(EXTERNAL_FAILURES.begin(), EXTERNAL_FAILURES.end(), code) != EXTERNAL_FAILURES.end()) {
    return ErrorCategory::external_failure;
  }
  if (code == "qor.deployment.installer_unavailable") return ErrorCategory::dependency;
  return ErrorCategory::conflict;
}

// Only the category depends on the code; the message key and both flags are the same for every
// deployment error.
AppErrorV1 deployment_error(std::string_view code, std::string_view correlation_id) {
  AppErrorV1 e;
  e.schema_version = 1;
  e.code = std::string(code);
  e.category = deployment_error_category(code);
  e.message_key = std::string(DEPLOYMENT_MESSAGE_KEY);
  e.recoverable = true;
  e.retryable = false;
  e.correlation_id = std::string(correlation_id);
  return e;
}

codec::Value deployment_activity_into_value(const DeploymentActivity& activity) { return codec::encode(activity); }

codec::Value step_progress_payload(const DeploymentStep& step, std::uint64_t completed, std::uint64_t total,
                                   std::string_view phase) {
  // The word serves both as a parameter and as the end of the message key, so changing an action's
  // word changes the key too.
  const std::string action(codec::word(step.action));
  codec::Value params = codec::Value::object();
  params["operation"] = "environment.executeDeployment";
  params["component"] = step.component;
  params["action"] = action;
  params["phase"] = std::string(phase);
  codec::Value out = codec::Value::object();
  // Both counts are passed on unchecked, a total of 0 included.
  out["completed"] = completed;
  out["total"] = total;
  out["messageKey"] = "deployment.actions." + action;
  out["params"] = std::move(params);
  return out;
}

}  // namespace qor::orchestrator

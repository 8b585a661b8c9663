/*
 * Pins the exact text of deployment errors and progress values. The category table goes through
 * deployment_error instead of calling deployment_error_category, so one loop checks both the
 * category and the fixed fields of the error. The other tests compare whole JSON strings, which
 * makes key order, key spelling and left-out keys part of what must stay stable. The values are
 * built directly, with no runtime or backend behind them.
 */
#include "orchestrator/deployment/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/json.h"

namespace qor::orchestrator::errors_test {
namespace {

using C = ErrorCategory;

TEST(DeploymentErrors, CategoryOfEveryCode) {
  struct Case {
    std::string code;
    C category;
  };
  // A code's ending does not tell its category: editor_download_failed is external_failure while
  // editor_http_failed is conflict, and installer_timed_out is external_failure while
  // editor_download_timeout is conflict. A new external code therefore falls to conflict until it
  // is listed, and needs its own row here.
  const std::vector<Case> cases = {
      {"qor.deployment.invalid_intent", C::validation},
      {"qor.deployment.invalid_location", C::validation},
      {"qor.deployment.invalid_confirmation", C::validation},
      {"qor.deployment.invalid_installer", C::validation},
      {"qor.deployment.ambiguous_observation", C::conflict},
      {"qor.deployment.busy", C::conflict},
      {"qor.deployment.lock_unavailable", C::conflict},
      {"qor.deployment.action_refused", C::conflict},
      {"qor.deployment.plan_changed", C::conflict},
      {"qor.deployment.inspect_required", C::conflict},
      {"qor.deployment.installer_unavailable", C::dependency},
      {"qor.deployment.hub_fallback_required", C::conflict},
      {"qor.deployment.verification_failed", C::external_failure},
      {"qor.deployment.cancelled", C::conflict},
      {"qor.deployment.process_failed", C::external_failure},
      {"qor.deployment.install_failed", C::external_failure},
      {"qor.deployment.elevation_required", C::external_failure},
      {"qor.deployment.elevation_declined", C::external_failure},
      {"qor.deployment.installer_timed_out", C::external_failure},
      {"qor.deployment.installer_download_failed", C::external_failure},
      {"qor.deployment.installer_integrity_failed", C::external_failure},
      {"qor.deployment.cli_acquisition_failed", C::external_failure},
      {"qor.deployment.cli_integrity_failed", C::external_failure},
      {"qor.deployment.vendor_install_failed", C::external_failure},
      {"qor.deployment.vendor_result_unreadable", C::external_failure},
      {"qor.deployment.editor_registration_failed", C::external_failure},
      {"qor.deployment.editor_source_changed", C::external_failure},
      {"qor.deployment.editor_download_failed", C::external_failure},
      {"qor.deployment.editor_integrity_failed", C::external_failure},
      {"qor.deployment.editor_download_timeout", C::conflict},
      {"qor.deployment.editor_http_failed", C::conflict},
      {"qor.deployment.editor_redirect_failed", C::conflict},
      {"qor.deployment.editor_regional_redirect", C::conflict},
      // Other areas, unknown and empty codes, and near misses of the exact list.
      {"qor.task.invalid_receipt", C::validation},
      {"qor.deployment.unknown", C::conflict},
      {"", C::conflict},
      {"QOR.DEPLOYMENT.PROCESS_FAILED", C::conflict},
      {"qor.deployment.Install_failed", C::conflict},
      {"qor.deployment.install_failed ", C::conflict},
      {"qor.deployment.installer_unavailable ", C::conflict},
  };
  for (const auto& c : cases) {
    const AppErrorV1 e = deployment_error(c.code, "corr-1");
    // The quotes around the code make a trailing space visible in the failure message, as in the
    // near-miss rows that end with one.
    EXPECT_EQ(e.category, c.category) << '"' << c.code << '"';
    // The code comes back unchanged, so the upper-case row stays upper-case and the empty code
    // stays empty.
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message_key, "errors.deployment.failed");
    EXPECT_TRUE(e.recoverable);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.correlation_id, "corr-1");
  }
}

TEST(DeploymentErrors, WrittenWithoutOptionalKeys) {
  // An error without params leaves the key out altogether. deployment_step_error is the path that
  // adds one, so both shapes occur.
  EXPECT_EQ(codec::encode_text(deployment_error("qor.deployment.busy", "c-9")),
            R"({"schemaVersion":1,"code":"qor.deployment.busy","category":"conflict",)"
            R"("messageKey":"errors.deployment.failed","recoverable":true,"retryable":false,"correlationId":"c-9"})");
}

TEST(DeploymentProgress, ActivityValuesLeaveAbsentFieldsOut) {
  struct Case {
    DeploymentActivity activity;
    const char* text;
  };
  // Values follow the declaration order: phase, editor version, source, completed bytes, total
  // bytes, cause; empty braces mean an absent field. The third row tells zero from absent, since
  // completed_bytes 0 must still be written. The fourth shows that EditorSource::mirror is written
  // as china_mirror, not by its enumerator name.
  const std::vector<Case> cases = {
      {{DeploymentPhase::downloading, {}, EditorSource::official, 1048576, 2097152, {}},
       R"({"phase":"downloading","source":"official","completedBytes":1048576,"totalBytes":2097152})"},
      {{DeploymentPhase::installing, {}, {}, {}, {}, {}}, R"({"phase":"installing"})"},
      {{DeploymentPhase::downloading, {}, {}, 0, {}, {}}, R"({"phase":"downloading","completedBytes":0})"},
      {{DeploymentPhase::source_failed, "2022.3.22f1", EditorSource::mirror, {}, {}, "qor.deployment.editor_http_failed"},
       R"({"phase":"source_failed","editorVersion":"2022.3.22f1","source":"china_mirror",)"
       R"("cause":"qor.deployment.editor_http_failed"})"},
      {{DeploymentPhase::cache_rejected, {}, {}, {}, {}, {}}, R"({"phase":"cache_rejected"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::json::write_compact(deployment_activity_into_value(c.activity)), c.text);
  }
}

TEST(DeploymentProgress, StepPayloadNamesTheAction) {
  // Only the component and the action are set, as the payload takes nothing else from the step.
  // The counts 2 and 5 come from the arguments.
  DeploymentStep steam;
  steam.component = "steam";
  steam.action = DeploymentAction::install_steam;
  EXPECT_EQ(support::json::write_compact(step_progress_payload(steam, 2, 5, "started")),
            R"({"completed":2,"total":5,"messageKey":"deployment.actions.install_steam","params":)"
            R"({"operation":"environment.executeDeployment","component":"steam","action":"install_steam",)"
            R"("phase":"started"}})");
  // A retained step gets a message key too, built from its action text. The phase is whatever text
  // the caller passes.
  DeploymentStep vrchat;
  vrchat.component = "vrchat";
  vrchat.action = DeploymentAction::retain;
  EXPECT_EQ(support::json::write_compact(step_progress_payload(vrchat, 0, 1, "verified")),
            R"({"completed":0,"total":1,"messageKey":"deployment.actions.retain","params":)"
            R"({"operation":"environment.executeDeployment","component":"vrchat","action":"retain",)"
            R"("phase":"verified"}})");
}

}  // namespace
}  // namespace qor::orchestrator

#pragma once
// Deployment failures and progress. Codes of the qor.deployment. family pass
// upward as plain texts; deployment_error turns one into an application error
// only at the task or route edge. Installers report DeploymentActivity values;
// the execution task reports one progress payload per step event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/deployment/plan.h"
#include "orchestrator/task_contract.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

enum class DeploymentPhase : std::uint8_t {
  resolving_source,
  downloading,
  verifying,
  installing,
  inspecting,
  registering,
  source_failed,
  installation_failed,
  cache_rejected,
};

// One progress report of an installer; absent fields are left out of its value.
struct DeploymentActivity {
  DeploymentPhase phase = DeploymentPhase::installing;
  std::optional<std::string> editor_version;
  std::optional<EditorSource> source;
  std::optional<std::uint64_t> completed_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> cause;  // as a rule a qor.deployment. code
  friend bool operator==(const DeploymentActivity&, const DeploymentActivity&) = default;
};

inline constexpr std::string_view DEPLOYMENT_MESSAGE_KEY = "errors.deployment.failed";

// The category a code gets: "invalid_" anywhere is validation, the external
// failures of installers are external_failure, a missing installer is a
// dependency, everything else (cancellation and timeouts included) is a
// conflict. The comparison is exact: case or a trailing space matters.
ErrorCategory deployment_error_category(std::string_view code);

// The application error of a deployment code: that category, the one message
// key, no params, recoverable, not retryable, the given correlation id.
// Accepts any code text and never fails.
AppErrorV1 deployment_error(std::string_view code, std::string_view correlation_id);

codec::Value deployment_activity_into_value(const DeploymentActivity& activity);

// {completed, total, messageKey "deployment.actions.<action>", params
// {operation, component, action, phase}}.
codec::Value step_progress_payload(const DeploymentStep& step, std::uint64_t completed, std::uint64_t total,
                                   std::string_view phase);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::DeploymentPhase> {
  static constexpr std::string_view names[] = {"resolving_source", "downloading",  "verifying",
                                               "installing",       "inspecting",   "registering",
                                               "source_failed",    "installation_failed", "cache_rejected"};
};

template <>
struct Record<orchestrator::DeploymentActivity> {
  static constexpr std::string_view name = "DeploymentActivity";
  static const Members<orchestrator::DeploymentActivity>& members();
  static constexpr auto enum_text = EnumText::as_value;
};

}  // namespace qor::codec

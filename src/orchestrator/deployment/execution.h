#pragma once
// The body of a deployment task: it re-plans from a fresh observation,
// refuses a plan whose digest is no longer the reviewed one, carries out the
// plan's steps one by one through the backend, reports progress for every
// step and every installer activity, and ends with a result document, a
// deployment error, or as cancelled.
//
// One deployment runs per deployment service: the service's busy flag is set
// for exactly the length of one body run, and a body that finds it set fails
// at once ("qor.deployment.busy") and never waits. Installed software stays
// installed when a later step fails or the task is cancelled.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/deployment/backend.h"
#include "orchestrator/task_runtime/task_submission.h"

namespace qor::orchestrator {

using DeploymentBusyFlag = std::shared_ptr<std::atomic<bool>>;

// What one accepted deployment command owns; moved into its task body and
// consumed by one run.
struct DeploymentJob {
  std::string correlation_id;  // every error of the task carries it
  DeploymentIntent intent;
  std::string confirmed_digest;  // the digest the user reviewed
  DeploymentBusyFlag busy;       // the service's flag, shared by all its jobs; never null
  std::shared_ptr<DeploymentBackend> backend;  // never null
};

inline constexpr std::string_view DEPLOYMENT_OPERATION = "environment.executeDeployment";
inline constexpr std::string_view DEPLOYMENT_BUSY = "qor.deployment.busy";
inline constexpr std::string_view DEPLOYMENT_PLAN_CHANGED = "qor.deployment.plan_changed";
inline constexpr std::string_view DEPLOYMENT_INSPECT_REQUIRED = "qor.deployment.inspect_required";
inline constexpr std::string_view DEPLOYMENT_INSTALLER_UNAVAILABLE = "qor.deployment.installer_unavailable";
inline constexpr std::string_view DEPLOYMENT_HUB_FALLBACK_REQUIRED = "qor.deployment.hub_fallback_required";
inline constexpr std::string_view DEPLOYMENT_VERIFICATION_FAILED = "qor.deployment.verification_failed";
inline constexpr std::string_view DEPLOYMENT_CANCELLED = "qor.deployment.cancelled";

// Runs the deployment on the calling thread (the task's worker). The value
// is the result document (verified, manual or Unity Hub form; the latter two
// flag a warning first); none means cancelled; an error is the deployment
// error of its code with the job's correlation id (and `component` for a
// step the backend refused). The busy flag is cleared on every way out,
// exceptions included, unless this run found it set.
TaskBodyResult run_deployment_task(DeploymentJob job, TaskContext& context);

// The sink one step hands to execute_intent. It collects the step's
// source_failed and installation_failed activities, reports every activity
// as a progress payload of the step ("started" with the activity's keys laid
// over its params) and answers "qor.deployment.cancelled" once cancellation
// was requested. Keeps references to `context` and `step`: they must outlive
// the sink.
class StepActivitySink final : public ActivitySink {
 public:
  StepActivitySink(TaskContext& context, const DeploymentStep& step, std::uint64_t index, std::uint64_t total);
  std::optional<std::string> report(const DeploymentActivity& activity) override;

  const support::json::Value& source_failures() const { return source_failures_; }
  const support::json::Value& installation_failures() const { return installation_failures_; }

 private:
  TaskContext& context_;
  const DeploymentStep& step_;
  const std::uint64_t index_;  // the step's place in the plan, from 0
  const std::uint64_t total_;  // the plan's step count
  support::json::Value source_failures_ = support::json::Value::array();        // activity values, in order
  support::json::Value installation_failures_ = support::json::Value::array();  // likewise
};

// The first step whose component is exactly "unity_editor", if any.
std::optional<DeploymentStep> next_unity_editor_step(const std::vector<DeploymentStep>& steps);

// deployment_error of `code` with the job's correlation id and the parameter
// `component` = the step's component.
AppErrorV1 deployment_step_error(std::string_view code, const DeploymentJob& job, const DeploymentStep& step);

}  // namespace qor::orchestrator

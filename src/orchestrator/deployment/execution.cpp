/*
 * Carries a deployment from its confirmed digest to a result document and turns installer
 * activities into task progress. run_deployment_task wins the shared busy flag, then run_steps
 * plans twice: before the steps, to compare digests and get the step list, and after them, to
 * judge the computer as it has become. In between, steps run in plan order, and a manual step, a
 * backend code or a cancellation ends the run early. StepActivitySink is the way back from the
 * backend during an install; the failures it collects are used for the Unity Hub result.
 */
#include "orchestrator/deployment/execution.h"

#include <algorithm>
#include <utility>

#include "orchestrator/task_runtime/task_context.h"

namespace qor::orchestrator {
namespace {

using support::json::Value;

// Clears the service's busy flag when the run ends, however it ends.
class BusyRelease {
 public:
  explicit BusyRelease(DeploymentBusyFlag flag) : flag_(std::move(flag)) {}
  ~BusyRelease() { flag_->store(false); }
  // A copy would clear the flag a second time, perhaps while a later run already holds it.
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;

 private:
  DeploymentBusyFlag flag_;
};

Value result_head(std::string_view outcome) {
  Value v = Value::object();
  v["schemaVersion"] = std::string(DEPLOYMENT_PLAN_SCHEMA);
  v["operation"] = std::string(DEPLOYMENT_OPERATION);
  v["outcome"] = std::string(outcome);
  return v;
}

Value result_tail(Value v, bool ready) {
  v["prerequisitesReady"] = ready;
  v["functionalVerification"] = "not_run";
  return v;
}

Value verified_result(const std::vector<DeploymentStep>& final_steps) {
  Value v = result_head("prerequisites_verified");
  const auto editor = next_unity_editor_step(final_steps);
  // A plan without an editor step, such as one for desktop play, gives an explicit null, so the
  // key is there in every verified result.
  v["editor"] = editor ? deployment_step_into_value(*editor) : Value(nullptr);
  return result_tail(std::move(v), true);
}

Value manual_result(const DeploymentStep& step) {
  Value v = result_head("manual_required");
  v["nextStep"] = deployment_step_into_value(step);
  return result_tail(std::move(v), false);
}

// The editor could not be installed here: the user is sent to Unity Hub with
// what the step's sources and attempts reported.
Value hub_result(const StepActivitySink& sink) {
  Value v = result_head("manual_required");
  v["sourceFailures"] = sink.source_failures();
  v["installationFailures"] = sink.installation_failures();
  v["handoff"] = "unity_hub";
  v["handoffUrl"] = std::string(HUB_FALLBACK_URL);
  DeploymentStep hub;
  hub.component = "unity_hub";
  hub.action = DeploymentAction::manual_install;
  hub.reason = ComponentPresence::missing;
  hub.official_url = official_page("unity_hub", std::nullopt).value_or("");
  v["nextStep"] = deployment_step_into_value(hub);
  return result_tail(std::move(v), false);
}

// The Steam and PICO actions are not listed, so their steps run even when the plan has no
// installer.
bool needs_installer(DeploymentAction action) {
  return action == DeploymentAction::install_editor || action == DeploymentAction::add_android_modules ||
         action == DeploymentAction::install_unity_cli;
}

TaskBodyResult fail(std::string_view code, const DeploymentJob& job) {
  return std::unexpected(deployment_error(code, job.correlation_id));
}

TaskBodyResult run_steps(const DeploymentJob& job, TaskContext& context) {
  auto plan = plan_with_backend(*job.backend, job.intent);
  if (!plan) return fail(plan.error(), job);
  if (plan->digest != job.confirmed_digest) return fail(DEPLOYMENT_PLAN_CHANGED, job);
  // Nothing is installed before every component's state is known.
  if (std::any_of(plan->steps.begin(), plan->steps.end(),
                  [](const DeploymentStep& s) { return s.action == DeploymentAction::inspect; })) {
    return fail(DEPLOYMENT_INSPECT_REQUIRED, job);
  }

  const std::uint64_t total = plan->steps.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const DeploymentStep& step = plan->steps[i];
    if (is_task_cancel_requested(context)) return std::nullopt;
    report_task_progress(context, step_progress_payload(step, i, total, "started"));
    // Asked again because a cancellation may arrive during the report, and no install should start
    // after it.
    if (is_task_cancel_requested(context)) return std::nullopt;

    if (step.action == DeploymentAction::manual_install || step.action == DeploymentAction::inspect) {
      mark_task_warning(context);
      return manual_result(step);
    }
    if (step.action != DeploymentAction::retain) {
      if (needs_installer(step.action) && !plan->installer) return fail(DEPLOYMENT_INSTALLER_UNAVAILABLE, job);
      StepActivitySink sink(context, step, i, total);
      // The cast relies on each installing action having the same number as its target;
      // renumbering one enum alone would install the wrong thing. Actions without a target have
      // left by the branches above.
      const auto code =
          job.backend->execute_intent(job.intent, static_cast<DeploymentTarget>(step.action), plan->installer, sink);
      // A cancellation wins over whatever the backend made of it.
      if (is_task_cancel_requested(context)) return std::nullopt;
      if (code) {
        if (*code == DEPLOYMENT_HUB_FALLBACK_REQUIRED && step.action == DeploymentAction::install_editor) {
          mark_task_warning(context);
          return hub_result(sink);
        }
        return std::unexpected(deployment_step_error(*code, job, step));
      }
    }
    if (is_task_cancel_requested(context)) return std::nullopt;
    // The step now counts as done, so the first of two goes from 0 to 1 of 2. Here "verified"
    // means only that the backend gave no code.
    report_task_progress(context, step_progress_payload(step, i + 1, total, "verified"));
  }

  // The first plan knows only the state before the installs. An install that answers without a
  // code but changes nothing is caught by this second look.
  auto final_plan = plan_with_backend(*job.backend, job.intent);
  if (!final_plan) return fail(final_plan.error(), job);
  if (!final_plan->prerequisites_ready) return fail(DEPLOYMENT_VERIFICATION_FAILED, job);
  return verified_result(final_plan->steps);
}

}  // namespace

TaskBodyResult run_deployment_task(DeploymentJob job, TaskContext& context) {
  // The exchange tests and sets the flag in one atomic step, so of two runs starting together only
  // one gets in.
  bool expected = false;
  // The flag belongs to the running deployment: a second run leaves it set.
  if (!job.busy->compare_exchange_strong(expected, true)) return fail(DEPLOYMENT_BUSY, job);
  // Must come after the exchange: built earlier, a refused run would clear the flag of the run
  // that holds it.
  const BusyRelease release(job.busy);
  return run_steps(job, context);
}

StepActivitySink::StepActivitySink(TaskContext& context, const DeploymentStep& step, std::uint64_t index,
                                   std::uint64_t total)
    : context_(context), step_(step), index_(index), total_(total) {}

// With a cancellation seen at the first check, the activity is neither collected nor reported. One
// that arrives during the report finds both done, but the answer is still the cancelled code.
std::optional<std::string> StepActivitySink::report(const DeploymentActivity& activity) {
  if (is_task_cancel_requested(context_)) return std::string(DEPLOYMENT_CANCELLED);
  Value value = deployment_activity_into_value(activity);
  if (activity.phase == DeploymentPhase::installation_failed) installation_failures_.push_back(value);
  if (activity.phase == DeploymentPhase::source_failed) source_failures_.push_back(value);
  Value payload = step_progress_payload(step_, index_, total_, "started");
  Value& params = payload["params"];
  // The activity's phase replaces "started", and keys such as completedBytes join it. The outer
  // completed and total remain step counts, not bytes.
  for (auto it = value.begin(); it != value.end(); ++it) params[it.key()] = it.value();
  report_task_progress(context_, std::move(payload));
  if (is_task_cancel_requested(context_)) return std::string(DEPLOYMENT_CANCELLED);
  return std::nullopt;
}

std::optional<DeploymentStep> next_unity_editor_step(const std::vector<DeploymentStep>& steps) {
  auto it = std::find_if(steps.begin(), steps.end(),
                         [](const DeploymentStep& s) { return s.component == "unity_editor"; });
  if (it == steps.end()) return std::nullopt;
  return *it;
}

AppErrorV1 deployment_step_error(std::string_view code, const DeploymentJob& job, const DeploymentStep& step) {
  return app_error_with_param(deployment_error(code, job.correlation_id), "component", step.component);
}

}  // namespace qor::orchestrator

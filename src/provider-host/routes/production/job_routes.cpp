/*
 * Starts the execution of a stored plan and builds the input its job runs on. handle_job passes
 * job.execute to execute, which reads the plan id, packs the input with plan_execution_input and
 * submits a task that calls run_plan_job. The reply tells only that the task was accepted; the
 * plan's outcome belongs to the task.
 */
#include "provider-host/routes/production/job_routes.h"

#include "provider-host/routes/production/plan_routes.h"
#include "support/time.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

Value job_unavailable(const RequestIds& ids) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.job.unavailable", "errors.job.unavailable",
                              "unavailable");
}

Value execute(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  if (!jobs.task_runtime || !jobs.bridge_runner) return job_unavailable(ids);
  auto plan_id = read_plan_id_param(payload);
  if (!plan_id) {
    // A bad plan id and a failed submit answer with qor.plan codes, while absent services answer
    // with qor.job.unavailable.
    return build_error_response(ids.request_id, ids.correlation_id, "qor.plan.invalid_params",
                                "errors.plan.invalidParams", "validation");
  }
  // The input is built now and owned by the closure, so the task keeps no reference to the
  // request. The correlation id goes in twice, once for the task and once for the job.
  oc::TaskSpec spec{ids.correlation_id,
                    [input = plan_execution_input(jobs, std::move(*plan_id), ids.correlation_id)](oc::TaskContext&) {
                      return run_plan_job(input);
                    }};
  auto receipt = oc::submit_plain_task(jobs.task_runtime, std::move(spec));
  if (!receipt) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.plan.store_failed",
                                "errors.plan.storeFailed", "internal");
  }
  Value accepted = Value::object();
  accepted["schemaVersion"] = "0.5";
  accepted["operation"] = "job.execute";
  accepted["taskId"] = receipt->task_id;
  accepted["correlationId"] = ids.correlation_id;
  return build_ok_response(ids.request_id, std::move(accepted));
}

}  // namespace

PlanExecutionInput plan_execution_input(const JobExecutionService& jobs, std::string plan_id,
                                        std::string correlation_id) {
  PlanExecutionInput input;
  input.editor_selection = jobs.editor_selection;
  input.project_root = jobs.project_root;
  input.plan_id = std::move(plan_id);
  input.correlation_id = std::move(correlation_id);
  // The recipe store is made anew for each input, from the service's recipes and a new system
  // clock.
  input.recipes = oc::RecipeDocumentStore{jobs.recipes, support::new_system_clock()};
  input.plans = jobs.plans;
  input.records = jobs.records;
  input.evidence = jobs.evidence;
  input.bridge_runner = jobs.bridge_runner;
  return input;
}

Value handle_job(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                 const RequestIds& ids) {
  if (method == "job.execute") return execute(jobs, payload, ids);
  return job_unavailable(ids);
}

}  // namespace qor::host

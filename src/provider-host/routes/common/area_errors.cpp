/*
 * Turns failures of stores, files, commands and the editor bridge into fixed error values, and
 * ends the task of a failed production stage. The application error builders start from
 * app_error_new and attach the cause's text as a parameter, directly or through with_detail, while
 * the route specs go through spec and ignore their argument. fail_production_stage joins the two
 * kinds: it stores a caller-built application error on the task and returns a fixed route spec for
 * the reply. It alone writes to the task store and the shared completed-events queue; the other
 * functions just build and return a value.
 */
#include "provider-host/routes/common/area_errors.h"

#include "provider-host/host/shutdown.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

// Takes `detail` by value so that a temporary string can be moved into the parameter. Callers that
// hold a string_view make an owning string first, because the error may outlive the viewed text.
AppErrorV1 with_detail(std::string_view code, ErrorCategory category, std::string_view key,
                       std::string_view correlation_id, std::string detail) {
  return app_error_with_param(app_error_new(code, category, key, correlation_id), "detail",
                              ParamValue{std::move(detail)});
}

// The category is stored as the word category_text gives, not as the enum:
// ErrorCategory::validation becomes "validation". Code and key are copied, so the spec does not
// depend on the caller's storage.
RouteErrorSpec spec(std::string_view code, std::string_view key, ErrorCategory category) {
  return RouteErrorSpec{std::string(code), std::string(key), std::string(category_text(category))};
}

}  // namespace

AppErrorV1 build_warehouse_store_failed_error(std::string_view correlation_id, const bdl::BdlError& error) {
  return with_detail("qor.warehouse.store_failed", ErrorCategory::internal, "errors.warehouse.storeFailed",
                     correlation_id, error.message());
}

AppErrorV1 build_project_lease_unavailable_error(std::string_view correlation_id, const oc::TaskStoreError& error) {
  AppErrorV1 e = app_error_new("qor.project.lease_unavailable", ErrorCategory::unavailable,
                               "errors.project.leaseUnavailable", correlation_id);
  // Set by hand after construction; the errors built through with_detail keep the flag false.
  e.recoverable = true;
  return app_error_with_param(std::move(e), "detail", ParamValue{error.message()});
}

AppErrorV1 build_recipe_store_failed_error(std::string_view correlation_id, std::string_view detail) {
  return with_detail("qor.recipe.store_failed", ErrorCategory::internal, "errors.recipe.storeFailed",
                     correlation_id, std::string(detail));
}

AppErrorV1 build_job_environment_unmet_error(std::string_view correlation_id, std::string_view required_version,
                                             std::string_view detail) {
  AppErrorV1 e = app_error_new("qor.job.environment_unmet", ErrorCategory::validation, "errors.job.environmentUnmet",
                               correlation_id);
  // The error is moved in and handed back with the parameter added, so the result has to be
  // assigned or returned. Dropping it would lose the new parameter and leave `e` moved from.
  e = app_error_with_param(std::move(e), "requiredVersion", ParamValue{std::string(required_version)});
  return app_error_with_param(std::move(e), "detail", ParamValue{std::string(detail)});
}

AppErrorV1 build_plan_store_failed_error(std::string_view correlation_id, const support::json::JsonError& error) {
  return with_detail("qor.plan.store_failed", ErrorCategory::internal, "errors.plan.storeFailed", correlation_id,
                     error.message);
}

AppErrorV1 build_job_plan_file_failed_error(std::string_view correlation_id, std::string_view detail) {
  return with_detail("qor.job.plan_file_failed", ErrorCategory::internal, "errors.job.planFileFailed",
                     correlation_id, std::string(detail));
}

AppErrorV1 build_job_command_failed_error(std::string_view correlation_id, std::string_view detail) {
  return with_detail("qor.job.command_failed", ErrorCategory::internal, "errors.job.commandFailed", correlation_id,
                     std::string(detail));
}

AppErrorV1 build_job_bridge_failed_error(std::string_view correlation_id, std::string_view detail) {
  return with_detail("qor.job.bridge_failed", ErrorCategory::external_failure, "errors.job.bridgeFailed",
                     correlation_id, std::string(detail));
}

// Shares code, key and category with build_record_store_failed_error, so the prefix in `detail` is
// all that tells the two apart.
AppErrorV1 build_evidence_listing_failed_error(std::string_view correlation_id, std::string_view io_error_text) {
  return with_detail("qor.record.store_failed", ErrorCategory::internal, "errors.record.storeFailed", correlation_id,
                     "evidence listing failed: " + std::string(io_error_text));
}

AppErrorV1 build_record_store_failed_error(std::string_view correlation_id, std::string_view io_error_text) {
  return with_detail("qor.record.store_failed", ErrorCategory::internal, "errors.record.storeFailed", correlation_id,
                     std::string(io_error_text));
}

RouteErrorSpec to_plan_mismatch_error(const support::json::JsonError&) {
  return spec("qor.production.plan_mismatch", "errors.production.planMismatch", ErrorCategory::validation);
}
RouteErrorSpec to_production_invalid_params_error(const support::json::JsonError&) {
  return spec("qor.production.invalid_params", "errors.production.invalidParams", ErrorCategory::validation);
}
RouteErrorSpec to_inspection_mismatch_error(const support::json::JsonError&) {
  return spec("qor.production.inspection_mismatch", "errors.production.inspectionMismatch",
              ErrorCategory::validation);
}
RouteErrorSpec to_record_invalid_error(const support::json::JsonError&) {
  return spec("qor.production.record_invalid", "errors.production.recordInvalid", ErrorCategory::validation);
}

// Builds the route answer first so that both return paths carry it. complete_task_by_id can then
// give an error, success with an event, or success without one, and just the second adds to the
// queue. With a null `production` the task is still ended but no event is queued.
StageFailure fail_production_stage(oc::SqliteTaskStore& store, ProductionService* production,
                                   std::string_view task_id, const AppErrorV1& error) {
  StageFailure out{spec("qor.production.stage_failed", "errors.production.stageFailed",
                        ErrorCategory::external_failure),
                   std::nullopt};
  TaskCompletion completion;
  completion.state = oc::TaskState::failed;
  // The task keeps the specific cause, for example qor.job.command_failed, while the route answers
  // with the general qor.production.stage_failed.
  completion.error = error;
  auto event = complete_task_by_id(store, task_id, completion);
  if (!event) {
    // An error other than UnknownTask, such as the refusal for a task that has already ended, is
    // moved out for the caller. The return that follows is needed in both cases, since `event` may
    // be dereferenced below only when it holds a success.
    if (!event.error().is<oc::TaskStoreError::UnknownTask>()) out.store_failure = std::move(event.error());
    return out;
  }
  // The first star opens the result, the second the optional event inside it. The push comes after
  // the store call has succeeded, so a refused completion is not announced. The lock is held by a
  // temporary and ends with this statement.
  if (*event && production) production->completed_events.lock()->push_back(std::move(**event));
  return out;
}

// The two fields become the value's name and the reason, giving the message "invalid persisted
// plan: json".
oc::TaskStoreError to_corrupt_plan_value_error(const support::json::JsonError&) {
  return oc::TaskStoreError::CorruptValue{"plan", "json"};
}
oc::TaskStoreError to_corrupt_fingerprint_value_error(std::string_view io_error_text) {
  return oc::TaskStoreError::CorruptValue{"project fingerprint", std::string(io_error_text)};
}
oc::TaskStoreError to_corrupt_inspection_value_error(const support::json::JsonError&) {
  return oc::TaskStoreError::CorruptValue{"inspection", "json"};
}

// Lets a reader carry on with no entries. The cause is discarded, so a caller that must tell a
// broken map from an empty one has to do so before using this.
Value make_empty_json_map_on_error(const support::json::JsonError&) { return Value::object(); }

}  // namespace qor::host

#pragma once
// The fixed errors of the production, plan, job, record, recipe, project and
// package areas, built in one place so every reporter agrees on code,
// category, message key and parameters.
//
// Application errors carry the underlying failure's display text in their
// `detail` parameter; route error specs keep nothing of it.

#include <string>
#include <string_view>

#include "bdl-store/error.h"
#include "provider-host/host/replies.h"
#include "provider-host/faces/services.h"
#include "support/json/lexer.h"

namespace qor::host {

// ---- application errors (not recoverable unless said otherwise) ----

// "qor.warehouse.store_failed", internal.
AppErrorV1 build_warehouse_store_failed_error(std::string_view correlation_id, const bdl::BdlError& error);
// "qor.project.lease_unavailable", unavailable, recoverable.
AppErrorV1 build_project_lease_unavailable_error(std::string_view correlation_id,
                                                 const orchestrator::TaskStoreError& error);
// "qor.recipe.store_failed", internal; `detail` is the recipe store's error text.
AppErrorV1 build_recipe_store_failed_error(std::string_view correlation_id, std::string_view detail);
// "qor.job.environment_unmet", validation; params requiredVersion and detail.
AppErrorV1 build_job_environment_unmet_error(std::string_view correlation_id, std::string_view required_version,
                                             std::string_view detail);
// "qor.plan.store_failed", internal.
AppErrorV1 build_plan_store_failed_error(std::string_view correlation_id, const support::json::JsonError& error);
// "qor.job.plan_file_failed", internal.
AppErrorV1 build_job_plan_file_failed_error(std::string_view correlation_id, std::string_view detail);
// "qor.job.command_failed", internal.
AppErrorV1 build_job_command_failed_error(std::string_view correlation_id, std::string_view detail);
// "qor.job.bridge_failed", external_failure; `detail` is the editor run
// failure's text.
AppErrorV1 build_job_bridge_failed_error(std::string_view correlation_id, std::string_view detail);
// "qor.record.store_failed", internal; detail "evidence listing failed: " + text.
AppErrorV1 build_evidence_listing_failed_error(std::string_view correlation_id, std::string_view io_error_text);
// "qor.record.store_failed", internal; detail is the I/O error's text.
AppErrorV1 build_record_store_failed_error(std::string_view correlation_id, std::string_view io_error_text);

// ---- route error specs (the underlying error is dropped) ----

RouteErrorSpec to_plan_mismatch_error(const support::json::JsonError& error);
RouteErrorSpec to_production_invalid_params_error(const support::json::JsonError& error);
RouteErrorSpec to_inspection_mismatch_error(const support::json::JsonError& error);
RouteErrorSpec to_record_invalid_error(const support::json::JsonError& error);

// What a failed production stage leaves behind.
struct StageFailure {
  // Always "qor.production.stage_failed" / external_failure: the route's answer.
  RouteErrorSpec route_error;
  // Set when the journal could not take the task's failure; the task is then
  // left as it was and the caller must report this (it is not the stage's
  // error). A task the journal does not hold is not such a failure: nothing is
  // written and nothing is reported.
  std::optional<orchestrator::TaskStoreError> store_failure;
};

// Ends `task_id` as failed with `error` at its current revision. The
// completion event is appended to the production service's completed-events
// queue (when `production` is given) so the shell learns of it.
StageFailure fail_production_stage(orchestrator::SqliteTaskStore& store, ProductionService* production,
                                   std::string_view task_id, const AppErrorV1& error);

// ---- stored production values that cannot be read ----

// CorruptValue "plan" / "json", whatever the reader said.
orchestrator::TaskStoreError to_corrupt_plan_value_error(const support::json::JsonError& error);
// CorruptValue "project fingerprint" / the I/O error's text.
orchestrator::TaskStoreError to_corrupt_fingerprint_value_error(std::string_view io_error_text);
// CorruptValue "inspection" / "json".
orchestrator::TaskStoreError to_corrupt_inspection_value_error(const support::json::JsonError& error);

// An empty JSON object in place of one that could not be read.
Value make_empty_json_map_on_error(const support::json::JsonError& error);

}  // namespace qor::host

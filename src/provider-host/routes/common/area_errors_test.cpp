/*
 * Checks the codes, categories, keys and detail texts of the error builders, then fails a
 * production stage against the fixture's task store. The first two tests compare plain values and
 * share no state. The third is a sequence on one store and one ProductionService: a task is ended,
 * ended again, and then an id that was not added is tried. Its steps depend on their order and on
 * the event queue being emptied after the first.
 */
#include "provider-host/routes/common/area_errors.h"

#include <gtest/gtest.h>

#include "orchestrator/task_store/task_transitions.h"
#include "provider-host/host/host_test_util.h"

namespace qor::host::area_errors_test {
namespace {

namespace oc = orchestrator;
using testing::HostFixture;

// Returns a marker text when the parameters or the named one are absent, so the comparison fails
// with a readable value instead of dereferencing nothing. A parameter that holds another type than
// a string makes std::get throw, which also fails the test.
std::string text_param(const AppErrorV1& e, const std::string& name) {
  if (!e.params) return "<no params>";
  auto it = e.params->find(name);
  if (it == e.params->end()) return "<missing>";
  return std::get<std::string>(it->second);
}

TEST(AreaErrors, BuildersCarryTheirCodeCategoryAndDetail) {
  struct Case {
    AppErrorV1 error;
    const char* code;
    ErrorCategory category;
    const char* key;
    // Null means that the expected text is bdl.message(). The warehouse row uses this, so the test
    // follows that library's wording instead of repeating it.
    const char* detail;
  };
  const support::json::JsonError json{"expected value at line 1 column 1"};
  bdl::BdlError bdl{bdl::BdlError::Json{"bad column"}};
  const Case cases[] = {
      {build_warehouse_store_failed_error("c", bdl), "qor.warehouse.store_failed", ErrorCategory::internal,
       "errors.warehouse.storeFailed", nullptr},
      {build_recipe_store_failed_error("c", "disk full"), "qor.recipe.store_failed", ErrorCategory::internal,
       "errors.recipe.storeFailed", "disk full"},
      {build_plan_store_failed_error("c", json), "qor.plan.store_failed", ErrorCategory::internal,
       "errors.plan.storeFailed", "expected value at line 1 column 1"},
      {build_job_plan_file_failed_error("c", "x"), "qor.job.plan_file_failed", ErrorCategory::internal,
       "errors.job.planFileFailed", "x"},
      {build_job_command_failed_error("c", "y"), "qor.job.command_failed", ErrorCategory::internal,
       "errors.job.commandFailed", "y"},
      {build_job_bridge_failed_error("c", "editor exited"), "qor.job.bridge_failed", ErrorCategory::external_failure,
       "errors.job.bridgeFailed", "editor exited"},
      {build_evidence_listing_failed_error("c", "No such file or directory (os error 2)"), "qor.record.store_failed",
       ErrorCategory::internal, "errors.record.storeFailed",
       "evidence listing failed: No such file or directory (os error 2)"},
      {build_record_store_failed_error("c", "No such file or directory (os error 2)"), "qor.record.store_failed",
       ErrorCategory::internal, "errors.record.storeFailed", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // Adds the row's code to a failure message; without it a failed expectation in this loop would
    // not show which row it came from.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.category, c.category);
    EXPECT_EQ(c.error.message_key, c.key);
    EXPECT_EQ(c.error.correlation_id, "c");
    EXPECT_FALSE(c.error.recoverable);
    EXPECT_FALSE(c.error.retryable);
    EXPECT_EQ(text_param(c.error, "detail"), c.detail ? std::string(c.detail) : bdl.message());
  }

  // Kept out of the table because the loop expects `recoverable` to be false, and this error is
  // the exception.
  auto lease = build_project_lease_unavailable_error("c", oc::TaskStoreError::UnknownTask{"t-1"});
  EXPECT_EQ(lease.code, "qor.project.lease_unavailable");
  EXPECT_EQ(lease.category, ErrorCategory::unavailable);
  EXPECT_TRUE(lease.recoverable);
  EXPECT_EQ(text_param(lease, "detail"), oc::TaskStoreError(oc::TaskStoreError::UnknownTask{"t-1"}).message());

  auto unmet = build_job_environment_unmet_error("c", "2022.3.62f1", "editor missing");
  EXPECT_EQ(unmet.category, ErrorCategory::validation);
  // Both parameters are checked because the second app_error_with_param call must keep what the
  // first one added.
  EXPECT_EQ(text_param(unmet, "requiredVersion"), "2022.3.62f1");
  EXPECT_EQ(text_param(unmet, "detail"), "editor missing");
}

TEST(AreaErrors, RouteStepsAndWrappersKeepNothingOfTheCause) {
  // Two causes with different texts: if a wrapper let the cause through, the messages for `a` and
  // `b` compared below would differ.
  const support::json::JsonError a{"one"}, b{"two"};
  // Compares the whole spec, which also pins the category as the word "validation" and not an enum
  // value.
  EXPECT_EQ(to_plan_mismatch_error(a), (RouteErrorSpec{"qor.production.plan_mismatch",
                                                       "errors.production.planMismatch", "validation"}));
  EXPECT_EQ(to_production_invalid_params_error(a).code, "qor.production.invalid_params");
  EXPECT_EQ(to_inspection_mismatch_error(a).code, "qor.production.inspection_mismatch");
  EXPECT_EQ(to_record_invalid_error(a).code, "qor.production.record_invalid");
  EXPECT_EQ(to_corrupt_plan_value_error(a).message(), to_corrupt_plan_value_error(b).message());
  EXPECT_EQ(to_corrupt_plan_value_error(a).message(), "invalid persisted plan: json");
  EXPECT_EQ(to_corrupt_inspection_value_error(a).message(), "invalid persisted inspection: json");
  // The fingerprint wrapper is the exception among the three: its cause text must come through in
  // the message.
  EXPECT_EQ(to_corrupt_fingerprint_value_error("Permission denied (os error 13)").message(),
            "invalid persisted project fingerprint: Permission denied (os error 13)");
  EXPECT_EQ(make_empty_json_map_on_error(a), Value::object());
}

TEST(AreaErrors, FailedStageEndsTheTaskAndPublishesItsCompletion) {
  HostFixture f;
  ProductionService production;
  using S = oc::TaskState;
  // The task is set up with the states preparing and running, so it has not ended yet and the
  // first call below has something to end.
  testing::add_task(*f.state.task_store, "prod-7", "corr-7", {S::preparing, S::running});
  const RouteErrorSpec stage_failed{"qor.production.stage_failed", "errors.production.stageFailed",
                                    "external_failure"};
  const AppErrorV1 cause = build_job_command_failed_error("corr-7", "exit 3");

  auto failed = fail_production_stage(*f.state.task_store, &production, "prod-7", cause);
  EXPECT_EQ(failed.route_error, stage_failed);
  EXPECT_FALSE(failed.store_failure);
  auto stored = oc::task_store_get_task(*f.state.task_store, "prod-7");
  // An ASSERT rather than an EXPECT, because the next lines dereference both the result and the
  // optional task inside it.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, S::failed);
  {
    // The inner block ends this lock before the later calls. The queue is locked again at the end
    // of the test, which could not proceed while this guard was still held.
    auto events = production.completed_events.lock();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().task_id, "prod-7");
    EXPECT_EQ(events->front().kind, oc::TaskEventKind::completed);
    EXPECT_EQ(events->front().state, S::failed);
    // The published event has to carry the revision the store now holds, not the one from before
    // the completion.
    EXPECT_EQ(events->front().revision, (*stored)->revision);
    // Emptied so that the last check in this test shows that neither of the two later calls queued
    // an event.
    events->clear();
  }

  // Already ended: the journal refuses, and the refusal is reported.
  auto again = fail_production_stage(*f.state.task_store, &production, "prod-7", cause);
  EXPECT_EQ(again.route_error, stage_failed);
  // The route answer is the same as for the first call, so this field is the only sign that the
  // second completion was not stored.
  EXPECT_TRUE(again.store_failure);

  // Not in the journal: nothing to end, nothing reported.
  auto missing = fail_production_stage(*f.state.task_store, &production, "prod-404", cause);
  EXPECT_EQ(missing.route_error, stage_failed);
  EXPECT_FALSE(missing.store_failure);
  // Covers both the refused and the unknown task: an event is queued only when a completion was
  // written.
  EXPECT_TRUE(production.completed_events.lock()->empty());
}

}  // namespace
}  // namespace qor::host

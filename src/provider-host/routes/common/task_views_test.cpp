#include "provider-host/routes/common/task_views.h"

#include <gtest/gtest.h>

namespace qor::host::task_views_test {
namespace {

namespace oc = orchestrator;
using S = oc::TaskState;

oc::StoredTask task(std::string id, S state) {
  oc::StoredTask t;
  t.task_id = std::move(id);
  t.correlation_id = "corr";
  t.state = state;
  t.revision = 3;
  t.created_at = "2026-01-02T03:04:05.006Z";
  t.updated_at = "2026-01-02T03:04:05.007Z";
  return t;
}

// The list's text is written without building the snapshot value; both must
// give the same bytes for every kind of task.
TEST(TaskViews, SnapshotTextIsTheCompactTextOfTheSnapshotValue) {
  ProviderHostState state;
  state.inspect_required_tasks.insert("kept-\"1\"");
  auto failed = task("t-failed", S::failed);
  failed.error = oc::app_error_new("qor.task.interrupted", oc::ErrorCategory::external_failure,
                                   "errors.task.interrupted", "c\n1");
  auto succeeded = task("t-ok", S::succeeded);
  succeeded.result = support::json::parse(R"({"b":[1,2.5,"\u00e9\u0001"],"a":null,"n":-7})").value();
  auto warned = task("t-warn", S::succeeded_with_warnings);
  warned.result = support::json::parse(R"("done")").value();
  auto null_result = task("t-null", S::succeeded);
  null_result.result = Value();
  auto result_not_shown = task("t-cancelled", S::cancelled);
  result_not_shown.result = support::json::parse("{\"x\":1}").value();
  result_not_shown.cancel_requested = true;
  auto inspected = task("kept-\"1\"", S::running);
  inspected.correlation_id = "\x7f\xe2\x80\xa8\\";
  inspected.revision = 18446744073709551615ull;
  for (const auto& t : {task("t-queued", S::queued), failed, succeeded, warned, null_result, result_not_shown, inspected}) {
    std::string text = "[";
    append_task_snapshot_text(state, t, text);
    EXPECT_EQ(text, "[" + support::json::write_compact(build_task_snapshot_json(state, t))) << t.task_id;
  }
}

}  // namespace
}  // namespace qor::host::task_views_test

/*
 * Checks how a stored build record is turned into its wire summary by building records in memory
 * and comparing the summary's fields. The tests share one base record that carries no evidence,
 * and those about evidence add it piece by piece. An unexpected value therefore points at the
 * evidence that was added or at its absence.
 */
#include "orchestrator/task_runtime/build_record_view.h"

#include <gtest/gtest.h>

namespace qor::orchestrator::build_record_view_test {
namespace {

// Mode and status differ from the defaults of BuildRecordWireV02, so a conversion that forgot to
// copy either of them would be noticed.
BuildRecordV01 bare_record() {
  BuildRecordV01 r;
  r.record_id = "rec";
  r.task_id = "task";
  r.plan_id = "plan";
  r.mode = BuildMode::local_reusable_vpm;
  r.status = BuildStatus::succeeded_with_warnings;
  r.started_at = "2024-01-01T00:00:00.000Z";
  r.completed_at = "2024-01-01T00:01:00.000Z";
  return r;
}

TEST(BuildRecordView, RecordWithoutEvidence) {
  const BuildRecordWireV02 view = build_record_wire_view(bare_record());
  EXPECT_EQ(view.record_id, "rec");
  EXPECT_EQ(view.task_id, "task");
  EXPECT_EQ(view.plan_id, "plan");
  EXPECT_EQ(view.mode, MaterialEntryMode::local_reusable_vpm);
  EXPECT_EQ(view.status, BuildStatus::succeeded_with_warnings);
  EXPECT_EQ(view.stages, (std::vector<std::string>{"inspect", "snapshot", "execute", "validate", "completed"}));
  // Missing evidence must give an absent outcome, not false: false is kept for something that was
  // attempted and did not succeed.
  EXPECT_EQ(view.evidence_summary.snapshot, (SnapshotSummary{false, std::nullopt}));
  EXPECT_EQ(view.evidence_summary.bridge, (BridgeSummary{0, std::nullopt, std::nullopt}));
  EXPECT_EQ(view.evidence_summary.local_vpm, (LocalVpmSummary{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(view.evidence_summary.validation.status, "skipped");
  EXPECT_FALSE(view.restore_attempted);
  EXPECT_EQ(view.restore_succeeded, std::nullopt);
  EXPECT_EQ(view.started_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(view.finished_at, "2024-01-01T00:01:00.000Z");
}

// The second case guards against matching by prefix: "succeeded_with_warnings" begins with the
// right word and must still make the whole result false.
TEST(BuildRecordView, BridgeJobsSucceedOnlyWithTheExactWordInAnyCase) {
  struct Case { std::vector<std::string> statuses; bool all; };
  const Case cases[] = {
      {{"Succeeded", "succeeded", "SUCCEEDED"}, true},
      {{"succeeded", "succeeded_with_warnings"}, false},
      {{"failed"}, false},
  };
  for (const Case& c : cases) {
    BuildRecordV01 r = bare_record();
    // Numbering the operations shows which job is reported as last: three statuses give "op0" to
    // "op2", and "op2" is expected.
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      r.bridge_jobs.push_back(BridgeJobEvidenceV01{"cmd", "op" + std::to_string(i), c.statuses[i], {}, {}});
    const BridgeSummary bridge = build_record_wire_view(r).evidence_summary.bridge;
    EXPECT_EQ(bridge.jobs_run, c.statuses.size());
    EXPECT_EQ(bridge.all_succeeded, c.all);
    // The subtraction is unsigned, so every case needs at least one status.
    EXPECT_EQ(bridge.last_operation, "op" + std::to_string(c.statuses.size() - 1));
  }
}

TEST(BuildRecordView, SnapshotVpmAndValidationEvidence) {
  BuildRecordV01 r = bare_record();
  r.snapshot = BuildSnapshotEvidenceV01{"snap", true, true, false};
  r.local_vpm = LocalVpmEvidenceV01{"com.example.pkg", "Pkg", "1.0.0", "m", "t", "", "1.0.0"};
  r.validation = BuildValidationEvidenceV01{};
  r.validation->unity_validated = false;
  // The snapshot is expected to have succeeded and the restore to have failed, so a view that
  // mixed up the two outcomes would not pass.
  BuildRecordWireV02 view = build_record_wire_view(r);
  EXPECT_EQ(view.evidence_summary.snapshot, (SnapshotSummary{true, true}));
  EXPECT_EQ(view.evidence_summary.local_vpm, (LocalVpmSummary{true, false, "com.example.pkg"}));
  EXPECT_EQ(view.evidence_summary.validation.status, "failed");
  EXPECT_TRUE(view.restore_attempted);
  EXPECT_EQ(view.restore_succeeded, false);

  // Only the hash changes in the package evidence, so it alone moves published from false to true.
  r.local_vpm->archive_sha256 = "ab";
  r.validation->unity_validated = true;
  // The view is a separate value, so it has to be built again after the record changes.
  view = build_record_wire_view(r);
  EXPECT_EQ(view.evidence_summary.local_vpm.published, true);
  EXPECT_EQ(view.evidence_summary.validation.status, "passed");
}

}  // namespace
}  // namespace qor::orchestrator

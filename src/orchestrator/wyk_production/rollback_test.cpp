/*
 * Runs plan_rollback and rollback_line against a fake port that records its calls and plays back
 * scripted answers. A test stores a line, takes a digest from a review, runs the rollback, then
 * loads the line again and compares it with the one before. The order matters in the failure
 * tests: a review also reads the project's fingerprint, so scripts are set after the digest is
 * taken, or the review would use up the first answer.
 */
#include "orchestrator/wyk_production/rollback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::rollback_test {
namespace {

using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;

// A ready line with a restore point "snap-old" that holds materials a and b
// and a one-outfit selection; now it has a, b, c and two outfits.
ProductionRun restorable_line(const LineFixture& f) {
  ProductionRun line = f.prepared_line("line-1");
  // Equal to what the port answers without a script, so an untouched fixture reviews as unchanged.
  line.project_fingerprint = "project-fp";
  line.selection = testing::two_outfit_selection();
  // Not null, so that a result cleared by a put-back can be told from one that was left alone.
  line.result = support::json::parse(R"({"facts": {}})").value();
  line.snapshot_id = "snap-old";
  AssemblySelection older = testing::two_outfit_selection();
  // Makes the restore point's selection differ from the current one; otherwise a rollback that
  // forgot the selection would still pass.
  older.outfits.pop_back();
  line.snapshot_selection = older;
  line.snapshot_sources = SourceSnapshot{{line.choices[0], line.choices[1]}, {line.sources[0], line.sources[1]}};
  return line;
}

// A failed ASSERT leaves this helper only, not the calling test, which goes on with its next
// statement.
void store(LineFixture& f, const ProductionRun& line) { ASSERT_TRUE(save_line(*f.service, line).has_value()); }

// Runs a full review and so takes one fingerprint reading from the port. A refused review makes
// value() throw, which fails the test.
std::string reviewed_digest(LineFixture& f) {
  return plan_rollback(*f.service, "line-1").value()["planDigest"].get<std::string>();
}

// The snapshot calls of the port, with their snapshot ids.
std::vector<std::string> snapshot_calls(const testing::FakeProductionPort& port) {
  // Calls of other kinds, such as fingerprint readings, are left out, so tests can compare the
  // whole list and catch a missing, extra or misplaced snapshot call.
  std::vector<std::string> out;
  for (const testing::FakePortCall& call : port.calls()) {
    if (call.operation == "protect_project") out.push_back("protect");
    if (call.operation == "restore_snapshot") out.push_back("restore " + call.argument);
    if (call.operation == "delete_snapshot") out.push_back("prune keeping " + call.argument);
  }
  return out;
}

// Joins key and state, as in "restore succeeded", so one comparison checks the order of the steps
// and how they ended.
std::vector<std::string> step_keys(const ProductionRun& line) {
  std::vector<std::string> keys;
  for (const ProductionStep& s : line.steps) keys.push_back(s.key + " " + s.state);
  return keys;
}

TEST(Rollback, RestoresTheReviewedPointAndKeepsTheStateBefore) {
  LineFixture f;
  const ProductionRun before = restorable_line(f);
  store(f, before);
  auto plan = plan_rollback(*f.service, "line-1").value();
  EXPECT_EQ(plan["schemaVersion"], "0.1");
  EXPECT_EQ(plan["snapshotId"], "snap-old");
  EXPECT_EQ(plan["currentChanged"], false);
  EXPECT_EQ(plan["preserveCurrent"], true);
  EXPECT_EQ(plan["planDigest"].get<std::string>().size(), 64u);

  ScriptedLineTask task;
  ASSERT_TRUE(rollback_line(*f.service, "line-1", plan["planDigest"].get<std::string>(), task).has_value());
  const ProductionRun after = load_line(*f.service, "line-1").value();
  EXPECT_EQ(after.phase, "ready");
  EXPECT_EQ(after.selection, before.snapshot_selection);
  EXPECT_EQ(after.choices, before.snapshot_sources->choices);
  EXPECT_EQ(after.sources, before.snapshot_sources->sources);
  // The id the fake port gave to the state protected by this rollback. The restore point has moved
  // on from "snap-old", and its selection and materials are the ones the line had before.
  EXPECT_EQ(after.snapshot_id, "snap-1");
  EXPECT_EQ(after.snapshot_selection, before.selection);
  EXPECT_EQ(after.snapshot_sources, (SourceSnapshot{before.choices, before.sources}));
  EXPECT_EQ(after.recovery, std::nullopt);
  EXPECT_EQ(after.completed_at, std::nullopt);
  EXPECT_EQ(step_keys(after), (std::vector<std::string>{"protect_current succeeded", "restore succeeded",
                                                        "reinspect succeeded"}));
  // The legacy record of the older restore point, and the rollback's own.
  ASSERT_EQ(after.revisions.size(), 2u);
  EXPECT_EQ(after.revisions[0].before, RevisionKind::restore);
  // The order is the point here: the current state is protected before the old one is restored,
  // and pruning comes last and keeps the new restore point.
  EXPECT_EQ(snapshot_calls(*f.port),
            (std::vector<std::string>{"protect", "restore snap-old", "prune keeping snap-1"}));
  // A second review offers the state before the first rollback.
  EXPECT_EQ(plan_rollback(*f.service, "line-1").value()["snapshotId"], "snap-1");
}

TEST(Rollback, RestorePointWithoutMaterialsLeavesThemAlone) {
  LineFixture f;
  ProductionRun before = restorable_line(f);
  // Drops the materials but keeps the snapshot and its selection, which takes the branch where
  // choices and sources are not replaced.
  before.snapshot_sources.reset();
  store(f, before);
  ScriptedLineTask task;
  ASSERT_TRUE(rollback_line(*f.service, "line-1", reviewed_digest(f), task).has_value());
  const ProductionRun after = load_line(*f.service, "line-1").value();
  EXPECT_EQ(after.choices, before.choices);
  EXPECT_EQ(after.sources, before.sources);
  // The new restore point has no materials either, although the line itself has some: the rollback
  // did not change them, so there is nothing to bring back.
  EXPECT_EQ(after.snapshot_sources, std::nullopt);
}

// One failing step per row: what the line and the port show afterwards. A
// failed rollback prunes nothing and, with the project as it was, keeps the
// reviewed restore point; only a project that could not be put back keeps
// the state before the rollback as its restore point.
TEST(Rollback, RestoreOnFailure) {
  // Appears in the expectations as "qor.wyk_production.port_failed". The command must return this
  // first error even when putting back fails with another one.
  const AppErrorV1 port_error = production_error("port_failed", "boom");
  struct Case {
    std::string name;
    std::function<void(testing::FakeProductionPort&, ScriptedLineTask&)> script;
    std::string error_code;
    // Empty when no put-back was needed, "restored" when it worked, otherwise "restore_failed: "
    // and the code of the put-back's error.
    std::optional<std::string> recovery;
    std::string restore_point;
    bool materials_before;  // choices, sources and selection are the ones before the rollback
    bool result_null;
    // How many version records the rollback leaves behind beyond those already stored: 0 when its
    // own record was dropped again, 1 when it was kept because putting back failed.
    std::size_t revisions;
    std::vector<std::string> calls;
    std::string last_step;
  };
  // Picks the reading that differs. rollback_line reads the fingerprint for its own review, for
  // the version record, in "protect_current", in "restore", and a fifth time if the restore call
  // fails. So two equal answers put "changed" at the protect step (plan_drift), and three put it
  // just before the restore (project_drift).
  const auto fingerprints = [](testing::FakeProductionPort& p, int same, const std::string& then) {
    for (int i = 0; i < same; ++i) p.script.project_fingerprint.push(std::string("project-fp"));
    p.script.project_fingerprint.push(then);
  };
  const std::vector<Case> cases = {
      {"fingerprint before protecting fails",
       [&](auto& p, auto&) {
         // These two answers serve the repeated review and the comparison for the version record,
         // so the error below reaches the first step and not the review.
         p.script.project_fingerprint.push(std::string("project-fp"));
         p.script.project_fingerprint.push(std::string("project-fp"));
         p.script.project_fingerprint.push(std::unexpected(port_error));
       },
       "qor.wyk_production.port_failed", std::nullopt, "snap-old", true, false, 0, {}, "protect_current failed"},
      {"project changed before protecting", [&](auto& p, auto&) { fingerprints(p, 2, "changed"); },
       "qor.wyk_production.plan_drift", std::nullopt, "snap-old", true, false, 0, {}, "protect_current failed"},
      {"protecting fails",
       [&](auto& p, auto&) { p.script.protect_project.push(std::optional<testing::FakeResult<std::string>>(std::unexpected(port_error))); },
       "qor.wyk_production.port_failed", std::nullopt, "snap-old", true, false, 0, {"protect"}, "protect_current failed"},
      {"project changed while protecting", [&](auto& p, auto&) { fingerprints(p, 3, "changed"); },
       "qor.wyk_production.project_drift", std::nullopt, "snap-old", true, false, 0, {"protect"}, "restore failed"},
      {"restoring the reviewed point is refused, the project untouched",
       [&](auto& p, auto&) { p.script.restore_snapshot.push(std::unexpected(port_error)); }, "qor.wyk_production.port_failed",
       std::nullopt, "snap-old", true, false, 0, {"protect", "restore snap-old"}, "restore failed"},
      {"restoring the reviewed point fails part way",
       [&](auto& p, auto&) {
         // The fifth reading, taken after the failed restore, differs from the protected
         // fingerprint, so "snap-1" is put back. The row above fails the same call but leaves the
         // readings alone, and there no second restore follows.
         fingerprints(p, 4, "partly restored");
         p.script.restore_snapshot.push(std::unexpected(port_error));
       },
       "qor.wyk_production.port_failed", "restored", "snap-old", true, true, 0,
       {"protect", "restore snap-old", "restore snap-1"}, "restore failed"},
      {"the recheck fails and the state before comes back",
       [&](auto& p, auto&) { p.script.inspect_in_unity.push(std::unexpected(port_error)); },
       "qor.wyk_production.port_failed", "restored", "snap-old", true, true, 0,
       {"protect", "restore snap-old", "restore snap-1"}, "reinspect failed"},
      {"the recheck fails and putting back fails",
       [&](auto& p, auto&) {
         p.script.inspect_in_unity.push(std::unexpected(port_error));
         // The first answer lets the restore of "snap-old" succeed, the second fails the put-back
         // of "snap-1". Without this empty success the error would hit the reviewed restore
         // instead.
         p.script.restore_snapshot.push({});
         p.script.restore_snapshot.push(std::unexpected(production_error("restore_broken", "x")));
       },
       "qor.wyk_production.port_failed", "restore_failed: qor.wyk_production.restore_broken", "snap-1", true, true, 1,
       {"protect", "restore snap-old", "restore snap-1"}, "reinspect failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that unused scripted answers and recorded calls do not carry
    // over to the next.
    LineFixture f;
    const ProductionRun before = restorable_line(f);
    store(f, before);
    // Version records are counted from the stored line, not from `before`, since the stored one
    // may also hold the legacy record of its older restore point.
    const ProductionRun loaded_before = load_line(*f.service, "line-1").value();
    const std::string digest = reviewed_digest(f);
    ScriptedLineTask task;
    // Comes after the digest was taken, so the first scripted answer goes to rollback_line.
    c.script(*f.port, task);
    auto outcome = rollback_line(*f.service, "line-1", digest, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.error_code);
    const ProductionRun after = load_line(*f.service, "line-1").value();
    EXPECT_EQ(after.recovery, c.recovery);
    EXPECT_EQ(after.snapshot_id, c.restore_point);
    // The remaining row ends on "snap-1", whose selection and materials are those from before the
    // rollback, so it is not compared with the reviewed point.
    if (c.restore_point == "snap-old") {
      EXPECT_EQ(after.snapshot_selection, before.snapshot_selection);
      EXPECT_EQ(after.snapshot_sources, before.snapshot_sources);
    }
    if (c.materials_before) {
      EXPECT_EQ(after.choices, before.choices);
      EXPECT_EQ(after.sources, before.sources);
      EXPECT_EQ(after.selection, before.selection);
    }
    EXPECT_EQ(after.result.is_null(), c.result_null);
    EXPECT_EQ(after.revisions.size(), loaded_before.revisions.size() + c.revisions);
    EXPECT_EQ(snapshot_calls(*f.port), c.calls);
    ASSERT_FALSE(after.steps.empty());
    EXPECT_EQ(after.steps.back().key + " " + after.steps.back().state, c.last_step);
    // A line left in "restoring" would be refused by the next review with inspect_required, and
    // the rollback could not be tried again.
    EXPECT_NE(after.phase, "restoring");
  }
}

TEST(Rollback, ReviewRefusals) {
  {
    LineFixture f;
    ProductionRun line = restorable_line(f);
    line.snapshot_id.reset();
    store(f, line);
    EXPECT_TRUE(has_production_error(plan_rollback(*f.service, "line-1").error(), "snapshot_missing",
                                     "This project has no retained restore point."));
    ScriptedLineTask task;
    // The digest "x" is wrong as well, but the missing restore point is reported, because the
    // review runs before the digests are compared.
    EXPECT_TRUE(has_production_error(rollback_line(*f.service, "line-1", "x", task).error(), "snapshot_missing",
                                     "This project has no retained restore point."));
  }
  {
    LineFixture f;
    ProductionRun line = restorable_line(f);
    line.phase = "assembling";
    // The line does have a restore point, but its running step is the snapshot itself. That is not
    // one of the interrupted steps looked for, and the walk back stops at it with false.
    line.steps = {{"snapshot", "Protect", "running", "", "2025-01-31T09:00:00.000Z", std::nullopt}};
    store(f, line);
    EXPECT_TRUE(has_production_error(plan_rollback(*f.service, "line-1").error(), "inspect_required",
                                     "Reinspect interrupted work before reviewing a restore."));
  }
  {
    LineFixture f;
    store(f, restorable_line(f));
    const ProductionRun loaded_before = load_line(*f.service, "line-1").value();
    const std::string digest = reviewed_digest(f);
    // Replaces the answer for unscripted readings after the digest was taken, as if someone edited
    // the project between review and command. A review still works and reports the change, while
    // the old digest is refused.
    f.port->script.project_fingerprint.set_fallback(std::string("edited in Unity"));
    EXPECT_EQ(plan_rollback(*f.service, "line-1").value()["currentChanged"], true);
    ScriptedLineTask task;
    EXPECT_TRUE(has_production_error(rollback_line(*f.service, "line-1", digest, task).error(), "plan_drift",
                                     "The project or restore point changed. Review the restore again."));
    // Compares the whole line, which shows that the refusal came before the phase, steps or
    // version records were touched.
    EXPECT_EQ(load_line(*f.service, "line-1").value(), loaded_before);
    EXPECT_TRUE(snapshot_calls(*f.port).empty());
  }
}

TEST(Rollback, InterruptedWorkIsClosedFirst) {
  EXPECT_FALSE(is_interrupted_restore_point_work(ProductionRun{}));
  LineFixture f;
  ProductionRun line = restorable_line(f);
  line.phase = "assembling";
  line.steps = {{"snapshot", "Protect", "succeeded", "", "2025-01-31T09:00:00.000Z", "2025-01-31T09:00:01.000Z"},
                {"sdk_fix", "Fix", "running", "", "2025-01-31T09:00:01.000Z", std::nullopt}};
  // True through the first check: the last step is a running "sdk_fix".
  EXPECT_TRUE(is_interrupted_restore_point_work(line));
  ProductionRun walked = line;
  // Nothing is running here, so the answer comes from the walk back, which passes "inspect" and
  // finds "face_tracking".
  walked.steps = {{"face_tracking", "Patch", "failed", "", std::nullopt, std::nullopt},
                  {"inspect", "Inspect", "failed", "", std::nullopt, std::nullopt}};
  EXPECT_TRUE(is_interrupted_restore_point_work(walked));
  // Now the walk meets a "snapshot" step first and stops there, although "face_tracking" is still
  // in the list.
  walked.steps.push_back({"snapshot", "Protect", "failed", "", std::nullopt, std::nullopt});
  EXPECT_FALSE(is_interrupted_restore_point_work(walked));

  store(f, line);
  ScriptedLineTask task;
  ASSERT_TRUE(rollback_line(*f.service, "line-1", reviewed_digest(f), task).has_value());
  const ProductionRun after = load_line(*f.service, "line-1").value();
  ASSERT_GE(after.steps.size(), 2u);
  // The interrupted step stays in the history with its new state and an end time from the
  // service's clock, and the rollback's own steps follow it.
  EXPECT_EQ(after.steps[1].state, "interrupted");
  EXPECT_EQ(after.steps[1].ended_at, "2025-01-31T09:05:07.123Z");
  EXPECT_EQ(after.steps[2].key, "protect_current");
}

}  // namespace
}  // namespace qor::orchestrator::rollback_test

/*
 * Exercises the SDK fix command and the hand-off against a fake port and a stored line. Most tests
 * build the same fixable line, script the port's answers, run one call, then compare the reloaded
 * line and the recorded port calls. Scripted answers are used in the order they were pushed, so a
 * test that steers a later call must also push answers for the earlier ones. Special task types
 * report cancellation at a chosen ask or record the stored line as the command proceeds.
 */
#include "orchestrator/wyk_production/sdk_fix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/late_cancel_test_util.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/saved_line_watch_test_util.h"

namespace qor::orchestrator::sdk_fix_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;

constexpr const char* kUnavailable =
    "Choose items the SDK's last check offers a fix for. Check the work project again if it changed.";

// Both parts are taken as JSON values, not as bool and string, so a test can build malformed
// issues such as `issue("true", "A")` or `issue(true, 5)`.
Value issue(Value can_fix, Value text) { return Value{{"canFix", std::move(can_fix)}, {"text", std::move(text)}}; }

// Indexing creates the nested objects on the way down; `issues` itself may be anything, which lets
// a test pass something that is no list.
Value review_result(Value issues) {
  Value result = Value::object();
  result["facts"]["sdkReview"]["issues"] = std::move(issues);
  return result;
}

// "fix-00", "fix-01", …
std::vector<std::string> numbered_fixes(int count) {
  std::vector<std::string> out;
  // Pads to two digits: 9 gives "fix-09" and 10 gives "fix-10".
  for (int i = 0; i < count; ++i) out.push_back((i < 10 ? "fix-0" : "fix-") + std::to_string(i));
  return out;
}

// A succeeded line whose SDK check offers "Fix A", "Fix B" and fix-00 to
// fix-16, and declines "Locked" and a string-valued "Stringly".
ProductionRun fixable_line(const LineFixture& f) {
  ProductionRun line = f.prepared_line("line-1");
  line.phase = "succeeded";
  // Matches what the fake port answers when nothing is scripted, so the drift check passes unless
  // a test changes one side.
  line.project_fingerprint = "project-fp";
  line.selection = testing::two_outfit_selection();
  // Set so that a test can see a successful fix clear it.
  line.confirmed_digest = std::string(64, 'c');
  line.revision = 7;
  // Already applied and yet still offered below, which lets tests see that a second application
  // adds no second copy.
  line.sdk_fixes_applied = {"Fix B"};
  Value issues = Value{issue(true, "Fix A"), issue(false, "Locked"), issue("true", "Stringly"), issue(true, "Fix B")};
  // Makes 19 offered texts in all: "Fix A", "Fix B" and these 17. A choice of 17 can therefore be
  // refused for its size alone.
  for (const std::string& text : numbered_fixes(17)) issues.push_back(issue(true, text));
  line.result = review_result(std::move(issues));
  return line;
}

// Returns nothing because ASSERT_TRUE needs a void function. A failure here ends this helper, not
// the test that called it.
void store(LineFixture& f, const ProductionRun& line) { ASSERT_TRUE(save_line(*f.service, line).has_value()); }

// The port calls an SDK fix makes, with what tells them apart.
std::vector<std::string> fix_calls(const testing::FakeProductionPort& port) {
  std::vector<std::string> out;
  // Operations not named here, such as fingerprints, are left out, so an empty answer means that
  // the project was neither protected, fixed, restored nor pruned.
  for (const testing::FakePortCall& call : port.calls()) {
    if (call.operation == "protect_project") out.push_back("protect");
    if (call.operation == "run_sdk_fixes") {
      std::string texts;
      // Keeps the order the port received: {"Fix B", "Fix A"} in step "sdk_fix" reads "fix [Fix
      // B,Fix A] in sdk_fix".
      for (const std::string& fix : call.sdk_fixes) texts += (texts.empty() ? "" : ",") + fix;
      out.push_back("fix [" + texts + "] in " + call.step_key);
    }
    if (call.operation == "restore_snapshot") out.push_back("restore " + call.argument);
    if (call.operation == "delete_snapshot") out.push_back("prune keeping " + call.argument);
  }
  return out;
}

std::vector<std::string> step_states(const ProductionRun& line) {
  std::vector<std::string> out;
  for (const ProductionStep& s : line.steps) out.push_back(s.key + " " + s.state);
  return out;
}

// Counts by the `before` member of each version record; 0 after a failure means the record was
// dropped again.
std::ptrdiff_t sdk_fix_records(const ProductionRun& line) {
  return std::ranges::count(line.revisions, RevisionKind::sdk_fix, &ProductionRevision::before);
}

// What Unity answers after a fix: its own result with the applied texts.
testing::FakeOutcome fixed_outcome(Value applied) {
  // Starts from the fake's usual answer, whose editor version agrees with the fixture's line, so
  // the drift check on the version passes.
  UnityExchangeOutcome outcome = testing::fake_unity_outcome();
  outcome.project_fingerprint = "unity-fp-fixed";
  outcome.facts = Value::object();
  // The outer `facts` is the whole result and the inner one a member of it, the same nesting that
  // `line.result` has.
  outcome.facts["facts"]["sdkFixesApplied"] = std::move(applied);
  return outcome;
}

// Separates two kinds of damage: a broken path or a list that is no list gives nothing, while a
// broken entry is passed over and its neighbours stay. The order of the issues is kept, so "B"
// before "A" stays that way.
TEST(SdkFix, FixableTextsPassOverAnythingMalformed) {
  const struct {
    const char* name;
    Value result;
    std::vector<std::string> expected;
  } cases[] = {
      {"no result", Value(), {}},
      {"no facts", Value::object(), {}},
      {"no review", Value{{"facts", Value::object()}}, {}},
      {"issues not a list", review_result(Value{{"canFix", true}, {"text", "A"}}), {}},
      {"only what can be fixed, in order",
       review_result(Value{issue(true, "B"), issue(false, "C"), issue(true, "A")}), {"B", "A"}},
      {"canFix as a string", review_result(Value{issue("true", "A")}), {}},
      {"canFix as a number", review_result(Value{issue(1, "A")}), {}},
      {"canFix missing", review_result(Value{Value{{"text", "A"}}}), {}},
      {"text not a string", review_result(Value{issue(true, 5), issue(true, "B")}), {"B"}},
      {"an issue that is no object", review_result(Value{"A", issue(true, "B")}), {"B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductionRun line;
    // No other field is set, since the texts are derived from the result alone.
    line.result = c.result;
    EXPECT_EQ(fixable_sdk_texts(line), c.expected);
  }
}

// Each row breaks one precondition and expects its error, with the stored line equal to what it
// was before the call.
TEST(SdkFix, RefusalsBeforeTheFirstStepWriteNothing) {
  const auto none = [](ProductionRun&) {};
  // Distinct and all offered, so the limit of 16 is the one rule this choice breaks.
  std::vector<std::string> seventeen = numbered_fixes(17);
  // The first row combines a failed line with an empty choice, both refusable; expecting
  // inspect_required pins that the phase is checked first. The rows on letter case and spaces pin
  // that texts are compared exactly.
  const struct {
    const char* name;
    std::function<void(ProductionRun&)> change;
    std::vector<std::string> fixes;
    const char* code;
    const char* detail;
  } cases[] = {
      {"a failed line, before any text is looked at", [](ProductionRun& l) { l.phase = "failed"; }, {},
       "inspect_required", "Check the work project again before fixing it with the SDK."},
      {"an assembling line", [](ProductionRun& l) { l.phase = "assembling"; }, {"Fix A"}, "inspect_required",
       "Check the work project again before fixing it with the SDK."},
      {"no choice", none, {}, "sdk_fix_unavailable", kUnavailable},
      {"17 offered texts", none, seventeen, "sdk_fix_unavailable", kUnavailable},
      {"a text twice", none, {"Fix A", "Fix B", "Fix A"}, "sdk_fix_unavailable", kUnavailable},
      {"another letter case", none, {"fix a"}, "sdk_fix_unavailable", kUnavailable},
      {"a in place of A", none, {"Fix a"}, "sdk_fix_unavailable", kUnavailable},
      {"surrounding spaces", none, {" Fix A"}, "sdk_fix_unavailable", kUnavailable},
      {"an issue the SDK cannot fix", none, {"Locked"}, "sdk_fix_unavailable", kUnavailable},
      {"canFix the string \"true\"", none, {"Stringly"}, "sdk_fix_unavailable", kUnavailable},
      {"one offered, one not", none, {"Fix A", "Unknown"}, "sdk_fix_unavailable", kUnavailable},
      {"nothing fixable", [](ProductionRun& l) { l.result = review_result(Value{issue(false, "Locked")}); },
       {"Locked"}, "sdk_fix_unavailable", kUnavailable},
      {"a changed project", [](ProductionRun& l) { l.project_fingerprint = "older"; }, {"Fix A"}, "project_drift",
       "The project changed. Reinspect it before assembly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun line = fixable_line(f);
    c.change(line);
    store(f, line);
    // Read back after storing, so the comparison below shows what the command writes and nothing
    // else.
    const ProductionRun stored = load_line(*f.service, "line-1").value();
    ScriptedLineTask task;
    auto outcome = apply_sdk_fixes_to_line(*f.service, "line-1", c.fixes, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(has_production_error(outcome.error(), c.code, c.detail)) << outcome.error().code;
    EXPECT_EQ(load_line(*f.service, "line-1").value(), stored);
    // The drift check may ask for a fingerprint; that call is not among those collected here.
    EXPECT_TRUE(fix_calls(*f.port).empty());
  }
}

// Runs for both accepted phases, because the line must return to the one it came from and not to a
// fixed "succeeded".
TEST(SdkFix, FixesRunUnderARestorePointAndReturnToThePhaseBefore) {
  for (const char* phase : {"succeeded", "ready"}) {
    SCOPED_TRACE(phase);
    LineFixture f;
    ProductionRun before = fixable_line(f);
    before.phase = phase;
    before.error = "qor.wyk_production.old";
    store(f, before);
    // Differs from the choice in two ways: another order, and one text that was never chosen. The
    // recorded list follows this answer, not the request.
    f.port->script.run_sdk_fixes.push(fixed_outcome(Value{"Fix A", "Fix B", "Reported only"}));
    // Pushed answers go first and the fallback serves further asks. The first push lets the drift
    // check pass; the second is what the line must hold after the fix.
    f.port->script.project_fingerprint.set_fallback(std::string("project-fp"));
    f.port->script.project_fingerprint.push(std::string("project-fp"));  // the drift check
    f.port->script.project_fingerprint.push(std::string("project-fp-fixed"));
    ScriptedLineTask task("task-9");
    ASSERT_TRUE(apply_sdk_fixes_to_line(*f.service, "line-1", {"Fix B", "Fix A"}, task).has_value());

    const ProductionRun after = load_line(*f.service, "line-1").value();
    EXPECT_EQ(after.phase, phase);
    EXPECT_EQ(after.task_id, "task-9");
    EXPECT_EQ(after.error, std::nullopt);
    EXPECT_EQ(after.recovery, std::nullopt);
    EXPECT_EQ(after.confirmed_digest, std::nullopt);
    EXPECT_EQ(after.snapshot_id, "snap-1");
    // The restore point remembers the selection the line had when it was taken.
    EXPECT_EQ(after.snapshot_selection, before.selection);
    EXPECT_EQ(after.snapshot_sources, std::nullopt);
    ASSERT_FALSE(after.revisions.empty());
    EXPECT_EQ(after.revisions[0].before, RevisionKind::sdk_fix);
    EXPECT_FALSE(after.revisions[0].edited_in_unity);
    // Holds {"Fix B"}, without the texts this run adds, so the record describes the project it can
    // bring back.
    EXPECT_EQ(after.revisions[0].state.sdk_fixes, before.sdk_fixes_applied);  // the state before the fix
    // Already there, chosen, and reported though not chosen: one copy each,
    // in the order first applied.
    EXPECT_EQ(after.sdk_fixes_applied, (std::vector<std::string>{"Fix B", "Fix A", "Reported only"}));
    // The result is replaced, not merged: the earlier `sdkReview` with its offers is gone.
    EXPECT_EQ(after.result, fixed_outcome(Value{"Fix A", "Fix B", "Reported only"})->facts);
    EXPECT_EQ(after.unity_fingerprint, "unity-fp-fixed");
    EXPECT_EQ(after.project_fingerprint, "project-fp-fixed");
    // From 7 to 8: the two steps together raise the revision once.
    EXPECT_EQ(after.revision, before.revision + 1);
    EXPECT_EQ(step_states(after), (std::vector<std::string>{"snapshot succeeded", "sdk_fix succeeded"}));
    EXPECT_EQ(after.steps[0].name, "Protect the work project");
    EXPECT_EQ(after.steps[1].name, "Run the VRChat SDK's Auto Fix");
    // Pruning comes last, after the fix succeeded, and names the new restore point as the one to
    // keep.
    EXPECT_EQ(fix_calls(*f.port),
              (std::vector<std::string>{"protect", "fix [Fix B,Fix A] in sdk_fix", "prune keeping snap-1"}));
  }
}

// Looks at the stored line during the command, which is what a reader of the store would find if
// the work ended there.
TEST(SdkFix, WhileUnityFixesTheSavedLineIsAssemblingUnderItsRestorePoint) {
  LineFixture f;
  ProductionRun before = fixable_line(f);
  // Leftovers of an earlier run, set so that their clearing can be seen in the stored line.
  before.error = "qor.wyk_production.old";
  before.recovery = "restored";
  store(f, before);
  testing::SavedLineWatchTask task(*f.service, "line-1");
  ASSERT_TRUE(apply_sdk_fixes_to_line(*f.service, "line-1", {"Fix A"}, task).has_value());
  // Asked at the start of each step, then by the Unity run.
  ASSERT_GE(task.seen().size(), 3u);
  EXPECT_EQ(task.seen()[0].value().phase, "succeeded");  // nothing written before the first step
  // The third ask comes from the Unity run, when the restore point, the version record and the
  // running step must already be saved.
  const ProductionRun& during = task.seen()[2].value();
  EXPECT_EQ(during.phase, "assembling");
  EXPECT_EQ(during.task_id, "task-1");
  EXPECT_EQ(during.error, std::nullopt);
  EXPECT_EQ(during.recovery, std::nullopt);
  EXPECT_EQ(during.snapshot_id, "snap-1");
  EXPECT_EQ(during.revisions.at(0).before, RevisionKind::sdk_fix);
  EXPECT_EQ(step_states(during), (std::vector<std::string>{"snapshot succeeded", "sdk_fix running"}));
}

// The upper edge of the allowed count; the refusal table holds the 17 just beyond it.
TEST(SdkFix, SixteenOfferedTextsAreAccepted) {
  LineFixture f;
  store(f, fixable_line(f));
  ScriptedLineTask task;
  EXPECT_TRUE(apply_sdk_fixes_to_line(*f.service, "line-1", numbered_fixes(16), task).has_value());
}

// An unreadable report does not fail the fix: the call succeeds and the list stays {"Fix B"}. In
// the first row "Fix A" is reported twice but added once, because each text is checked against the
// list as it grows.
TEST(SdkFix, WhatUnityReportsAsAppliedIsReadLeniently) {
  const struct {
    const char* name;
    Value reported;
    std::vector<std::string> expected;
  } cases[] = {
      {"texts", Value{"Fix A", "Fix A"}, {"Fix B", "Fix A"}},
      {"not a list", Value("Fix A"), {"Fix B"}},
      {"a number among texts", Value{"Fix A", 3}, {"Fix B"}},
      {"nothing", Value::array(), {"Fix B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun line = fixable_line(f);
    // The function is called directly here, so the running step that the command would have begun
    // is put in by hand.
    line.steps = {{"sdk_fix", "Fix", "running", "", "2025-01-31T09:00:01.000Z", std::nullopt}};
    f.port->script.run_sdk_fixes.push(fixed_outcome(c.reported));
    ScriptedLineTask task;
    ASSERT_TRUE(run_sdk_fixes_in_unity(*f.service, line, {"Fix A"}, task).has_value());
    EXPECT_EQ(line.sdk_fixes_applied, c.expected);
  }
}

// Walks a failure through every stage of the command and checks what is undone, what is kept and
// which error is returned. Undoing depends on how far the run got: before a restore point exists
// there is nothing to put back and `recovery` stays empty.
TEST(SdkFix, RestoreOnFailure) {
  const AppErrorV1 port_error = production_error("port_failed", "boom");
  using Port = testing::FakeProductionPort;
  // Ends with the restore: no pruning call follows in these failures.
  const std::vector<std::string> restored_calls = {"protect", "fix [Fix A] in sdk_fix", "restore snap-1"};
  // `recovery` is the text expected in the stored line, `records` the number of sdk_fix version
  // records left, and `last_step` the key and state of the last step, or "" when no step was
  // begun.
  struct Case {
    const char* name;
    std::function<void(Port&, ProductionRun&)> script;
    int cancel_at;  // 0: never
    const char* code;
    std::optional<std::string> recovery;
    std::ptrdiff_t records;
    std::vector<std::string> calls;
    const char* last_step;
    const char* phase;
  };
  const std::vector<Case> cases = {
      {"protecting fails",
       [&](Port& p, ProductionRun&) {
         p.script.protect_project.push(std::optional<testing::FakeResult<std::string>>(std::unexpected(port_error)));
       },
       0, "qor.wyk_production.port_failed", std::nullopt, 0, {"protect"}, "snapshot failed", "failed"},
      {"Unity fails", [&](Port& p, ProductionRun&) { p.script.run_sdk_fixes.push(std::unexpected(port_error)); }, 0,
       "qor.wyk_production.port_failed", "restored", 0, restored_calls, "sdk_fix failed", "failed"},
      {"another editor ran",
       [&](Port& p, ProductionRun&) {
         // A complete answer apart from the version, so the refusal can come from nothing else.
         UnityExchangeOutcome other = testing::fake_unity_outcome();
         other.editor_version = "2022.3.23f1";
         p.script.run_sdk_fixes.push(other);
       },
       0, "qor.wyk_production.editor_drift", "restored", 0, restored_calls, "sdk_fix failed", "failed"},
      {"the fingerprint after the fix fails",
       [&](Port& p, ProductionRun&) {
         // Used up by the drift check, so the error pushed next meets the fingerprint taken after
         // the fix.
         p.script.project_fingerprint.push(std::string("project-fp"));
         p.script.project_fingerprint.push(std::unexpected(port_error));
       },
       0, "qor.wyk_production.port_failed", "restored", 0, restored_calls, "sdk_fix failed", "failed"},
      {"the revision is exhausted",
       [&](Port&, ProductionRun& l) { l.revision = std::numeric_limits<std::uint64_t>::max(); }, 0,
       "qor.wyk_production.revision_invalid", "restored", 0, restored_calls, "sdk_fix failed", "failed"},
      {"Unity fails and so does the restore",
       [&](Port& p, ProductionRun&) {
         // Two failures in one run: the command returns Unity's error, while the restore's own
         // error appears only in `recovery`. This is the one row that keeps its version record.
         p.script.run_sdk_fixes.push(std::unexpected(port_error));
         p.script.restore_snapshot.push(std::unexpected(production_error("restore_broken", "x")));
       },
       0, "qor.wyk_production.port_failed", "restore_failed: qor.wyk_production.restore_broken", 1, restored_calls,
       "sdk_fix failed", "failed"},
      // Asked at each step start, by the port's run, then after Unity answered.
      {"cancelled while Unity succeeded", [](Port&, ProductionRun&) {}, 4, "qor.task.cancelled", "restored", 0,
       restored_calls, "sdk_fix stopped", "stopped"},
      {"cancelled during the Unity run", [](Port&, ProductionRun&) {}, 3, "qor.task.cancelled", "restored", 0,
       restored_calls, "sdk_fix stopped", "stopped"},
      {"cancelled before anything ran", [](Port&, ProductionRun&) {}, 1, "qor.task.cancelled", std::nullopt, 0, {},
       "", "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun before = fixable_line(f);
    before.recovery = "restored";  // of an earlier run: cleared when this one starts
    // Runs before the line is stored, because one row changes the line and not the port.
    c.script(*f.port, before);
    store(f, before);
    // Number 1 falls at the start of the snapshot step, 3 inside the Unity run and 4 after its
    // answer. In the last case the fix itself had succeeded, yet the project is still put back.
    testing::LateCancelTask task(c.cancel_at);
    auto outcome = apply_sdk_fixes_to_line(*f.service, "line-1", {"Fix A"}, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
    const ProductionRun after = load_line(*f.service, "line-1").value();
    EXPECT_EQ(after.recovery, c.recovery);
    EXPECT_EQ(after.phase, c.phase);
    EXPECT_EQ(sdk_fix_records(after), c.records);
    EXPECT_EQ(fix_calls(*f.port), c.calls);
    // A run cancelled before its first step leaves the list empty, which has no last element to
    // read.
    EXPECT_EQ(after.steps.empty() ? "" : after.steps.back().key + " " + after.steps.back().state, c.last_step);
    // A dropped answer leaves the applied list alone.
    EXPECT_EQ(after.sdk_fixes_applied, before.sdk_fixes_applied);
    // Once the project is back, the restore point is the one the fix found;
    // only a project that could not be put back keeps the new one.
    if (c.calls.size() > 1) {
      // False just for the row whose restore fails; there "snap-1" must stay on the line, as the
      // project still needs it.
      const bool put_back = after.recovery && *after.recovery == "restored";
      EXPECT_EQ(after.snapshot_id, put_back ? before.snapshot_id : std::optional<std::string>("snap-1"));
    }
  }
}

// Covers the order of the checks as well as their answers: a line in the wrong phase is refused
// without a port call.
TEST(SdkHandoff, TargetMustBeASucceededLineOfTheSameEditor) {
  using Port = testing::FakeProductionPort;
  // `operations` lists every port call expected, so the empty lists prove that the editor was not
  // asked about.
  const struct {
    const char* name;
    const char* phase;
    std::function<void(Port&)> script;
    const char* code;  // "" for success
    const char* detail;
    std::vector<std::string> operations;
  } cases[] = {
      {"a succeeded line", "succeeded", [](Port&) {}, "", "", {"verify_editor"}},
      {"a ready line", "ready", [](Port&) {}, "result_not_ready", "Assemble a result before opening the SDK handoff.",
       {}},
      {"an assembling line", "assembling", [](Port&) {}, "result_not_ready",
       "Assemble a result before opening the SDK handoff.", {}},
      {"another editor version", "succeeded",
       [](Port& p) { p.script.verify_editor.push(ProductionEditor{"/editors/x", "2022.3.23f1"}); }, "editor_drift",
       "The selected Editor identity changed.", {"verify_editor"}},
      {"the editor is gone", "succeeded",
       [](Port& p) {
         // An error from the port comes back with its own code and text; it is not turned into
         // editor_drift.
         p.script.verify_editor.push(testing::FakeResult<ProductionEditor>(
             std::unexpected(production_error("editor_unavailable", "gone"))));
       },
       "editor_unavailable", "gone", {"verify_editor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun line = fixable_line(f);
    line.phase = c.phase;
    store(f, line);
    c.script(*f.port);
    auto outcome = resolve_sdk_handoff_target(*f.service, "line-1");
    // Tests the first character, so the empty code marks a row that must succeed.
    if (*c.code) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(has_production_error(outcome.error(), c.code, c.detail)) << outcome.error().code;
    } else {
      EXPECT_TRUE(outcome.has_value());
    }
    EXPECT_EQ(f.port->operations(), c.operations);
    if (!c.operations.empty()) {
      // The editor is verified at the path recorded in the line.
      EXPECT_EQ(f.port->calls()[0].argument, line.editor.path);
    }
    // Checking a target writes nothing, whether it succeeds or is refused.
    EXPECT_EQ(load_line(*f.service, "line-1").value(), line);
  }
}

// Follows one line through acceptance and refusal, then asks for a line that was never stored.
TEST(SdkHandoff, OpenChecksTheTargetThenAnswersTheHandOff) {
  LineFixture f;
  ProductionRun line = fixable_line(f);
  store(f, line);
  f.port->script.open_in_unity.push(Value{{"opened", true}});
  ScriptedLineTask task;
  auto answer = open_line_in_unity(*f.service, "line-1", task);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (Value{{"opened", true}}));
  // The order matters: the editor is verified before the project is handed over.
  EXPECT_EQ(f.port->operations(), (std::vector<std::string>{"verify_editor", "open_in_unity"}));
  EXPECT_EQ(f.port->calls()[1].run_id, "line-1");

  // The same line, stored again in a phase that the fix command accepts but the hand-off does not.
  line.phase = "ready";
  store(f, line);
  auto refused = open_line_in_unity(*f.service, "line-1", task);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "qor.wyk_production.result_not_ready");
  // Still the two calls of the first opening, so the refusal came from the stored phase alone.
  EXPECT_EQ(f.port->operations().size(), 2u);  // asked nothing more
  // The load's error reaches the caller unchanged through both functions.
  EXPECT_EQ(open_line_in_unity(*f.service, "line-2", task).error().code, "qor.wyk_production.run_not_found");
}

}  // namespace
}  // namespace qor::orchestrator::sdk_fix_test

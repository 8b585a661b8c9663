/*
 * Tests how a production line is assembled, from the check of the reviewed plan's digest down to
 * the record copy written on success, against a fake project port. AssemblyFixture saves a line
 * "r1"; a test then scripts the port's answers, runs assemble_line or execute_assembly, and judges
 * the reloaded line, the ordered port calls and the files on disk. Scripts must be queued before
 * the run, because the port uses them up as it is called. Tests that go straight to
 * execute_assembly skip the digest check, so they can use made-up digests.
 */
#include "orchestrator/wyk_production/assembly.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/late_cancel_test_util.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/replay_test_util.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::assembly_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using testing::FakeOutcome;
using testing::has_production_error;
using testing::LineFixture;
using testing::observed_result;
using testing::project_calls;
using testing::ScriptedLineTask;
using testing::step_list;

const AppErrorV1 kPortError = production_error("port_failed", "boom");

// A prepared line "r1" whose project matches its recorded fingerprint.
struct AssemblyFixture : LineFixture {
  // The tweak runs after the matching fingerprint is set and before the save, so it can replace
  // that fingerprint as well as add a selection, a result or recorded adjustments.
  explicit AssemblyFixture(const std::function<void(ProductionRun&)>& tweak = {}) {
    ProductionRun l = prepared_line("r1");
    l.project_fingerprint = "project-fp";
    if (tweak) tweak(l);
    EXPECT_TRUE(save_line(*service, l).has_value());
  }
  ProductionRun stored() const { return load_line(*service, "r1").value(); }
  // The document as saved, without the record a load adds for a restore
  // point that has none.
  ProductionRun saved() const { return parse_production_run(file()).value(); }
  std::string file() const { return test_support::read_file(data / "runs" / "r1.json"); }
  // The digest the plan of `selection` shows, computed as the plan does.
  std::string digest(const AssemblySelection& selection) const {
    // Reads the line from disk on each call, so a digest taken before a test saves the line again
    // goes stale, which a drift case relies on. The named empty vector lets both arms of the
    // conditional be the same type of reference.
    const ProductionRun l = stored();
    const std::vector<RecipeFit> none;
    return line_plan_digest(l, selection,
                            service->collect_applied_fits(
                                l, selection, l.recipe_adjustments ? l.recipe_adjustments->fits : none))
        .value();
  }
  // Computes the digest just before using it, so the plan check passes. Tests of a stale digest
  // call assemble_line themselves.
  std::expected<void, AppErrorV1> assemble(const AssemblySelection& selection, LineTask& task) {
    return assemble_line(*service, "r1", selection, digest(selection), task);
  }
  // Returns the names sorted, since directory iteration promises no order. With the error code
  // overload a missing folder gives an end iterator, so a line that never wrote a copy yields an
  // empty list instead of an exception.
  std::vector<fs::path> record_copies() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "records", ec)) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }
};

// Replaces only the facts and keeps the rest of the default outcome, including its editor version,
// so a test can fail on the facts alone.
FakeOutcome outcome_with(const Value& facts) {
  UnityExchangeOutcome outcome = testing::fake_unity_outcome();
  outcome.facts = facts;
  return outcome;
}

AssemblySelection one_outfit_selection() {
  AssemblySelection s = testing::two_outfit_selection();
  s.outfits.pop_back();
  return s;
}

// Differs from the two-outfit selection in the avatar prefab alone, which is what leads to the
// rebuild path.
AssemblySelection other_avatar_selection() {
  AssemblySelection s = testing::two_outfit_selection();
  s.avatar_prefab = "Assets/D/Other.prefab";
  return s;
}

TEST(Assembly, AssemblesAndKeepsARecordCopy) {
  AssemblyFixture f;
  // Set before the digest is taken, because the digest covers the collected fits; changing them
  // afterwards would make the plan look changed.
  f.adjustments->fits = {AppliedFit{"b", "fit-b", "Snug", {}}};
  ScriptedLineTask task;
  const std::string digest = f.digest(testing::two_outfit_selection());
  ASSERT_TRUE(assemble_line(*f.service, "r1", testing::two_outfit_selection(), digest, task).has_value());

  const ProductionRun after = f.stored();
  EXPECT_EQ(after.phase, "succeeded");
  EXPECT_EQ(step_list(after), (std::vector<std::string>{"snapshot succeeded", "assembly succeeded"}));
  EXPECT_EQ(after.steps[0].name, "Protect the prepared project");
  EXPECT_EQ(after.steps[1].name, "Bind selected materials and create their switches");
  EXPECT_EQ(after.selection, testing::two_outfit_selection());
  EXPECT_EQ(after.confirmed_digest, digest);
  EXPECT_EQ(after.completed_at, "2025-01-31T09:05:07.123Z");
  EXPECT_EQ(after.task_id, "task-1");
  EXPECT_EQ(after.snapshot_id, "snap-1");
  // Holds the selection the line had before this assembly, and this line had none. The rebuild
  // test shows the filled case.
  EXPECT_EQ(after.snapshot_selection, std::nullopt);
  EXPECT_EQ(after.recovery, std::nullopt);
  EXPECT_EQ(after.unity_fingerprint, "unity-fp");
  EXPECT_EQ(after.applied_fits, f.adjustments->fits);
  // One version record describing the line before the assembly.
  ASSERT_EQ(after.revisions.size(), 1u);
  EXPECT_EQ(after.revisions[0].before, RevisionKind::assembly);
  EXPECT_EQ(after.revisions[0].state.selection, std::nullopt);
  EXPECT_FALSE(after.revisions[0].edited_in_unity);

  // The order matters: the project is protected before Unity changes it, and older snapshots are
  // pruned last, so a failure before that point still has its earlier restore point.
  EXPECT_EQ(project_calls(*f.port), (std::vector<std::string>{"protect", "assemble", "prune keeping snap-1"}));
  const auto calls = f.port->calls();
  const auto assembled = std::ranges::find(calls, std::string("assemble"), &testing::FakePortCall::operation);
  ASSERT_NE(assembled, calls.end());
  EXPECT_EQ(assembled->step_key, "assembly");
  EXPECT_EQ(assembled->fits, (std::vector<GarmentFit>{{"b", {}}}));

  // The copy is the succeeded line as saved.
  const std::string name = "r1-" + digest.substr(0, 16) + ".json";
  EXPECT_EQ(f.record_copies(), (std::vector<fs::path>{name}));
  // A byte comparison: a changed save of the line after the copy was made would break it.
  EXPECT_EQ(test_support::read_file(f.data / "records" / name), f.file());
}

TEST(Assembly, RebuildStartsAFreshWorkScene) {
  // The stored selection names another avatar prefab than the requested one, which turns the
  // assembly into a rebuild: the work scene is reset and the earlier avatar "GID-old" is not
  // written into.
  AssemblyFixture f([](ProductionRun& l) {
    l.selection = other_avatar_selection();
    l.result = observed_result(other_avatar_selection(), "GID-old");
  });
  ScriptedLineTask task;
  ASSERT_TRUE(f.assemble(testing::two_outfit_selection(), task).has_value());
  const ProductionRun after = f.stored();
  EXPECT_EQ(step_list(after),
            (std::vector<std::string>{"snapshot succeeded", "inspect succeeded", "assembly succeeded"}));
  // The reset is recorded under the key "inspect", the same key the recheck after SDK fixes uses,
  // so only the step's name tells the two apart.
  EXPECT_EQ(after.steps[1].name, "Start a fresh work scene for the new base");
  EXPECT_EQ(after.revisions[0].before, RevisionKind::rebuild);
  EXPECT_EQ(after.revisions[0].state.selection, other_avatar_selection());
  EXPECT_EQ(after.snapshot_selection, other_avatar_selection());
  // A rebuild builds a new avatar: no target.
  EXPECT_EQ(project_calls(*f.port), (std::vector<std::string>{"protect", "reset", "assemble", "prune keeping snap-1"}));
}

TEST(Assembly, WritesIntoTheObservedAvatar) {
  // Unity last saw the avatar with the coat; the hat is new, and the coat
  // keeps its switch.
  AssemblyFixture f([](ProductionRun& l) {
    l.selection = one_outfit_selection();
    l.result = observed_result(one_outfit_selection(), "GID-1");
    // "b" is in both selections and "x" in neither, so the first must survive and the second must
    // be dropped from the line's applied fits.
    l.applied_fits = {AppliedFit{"b", "fit-old", "Old", {}}, AppliedFit{"x", "fit-x", "Gone", {}}};
  });
  f.adjustments->fits = {AppliedFit{"b", "fit-new", "New", {}}, AppliedFit{"c", "fit-c", "Cap", {}}};
  // The fake must report both outfits on the same identity "GID-1", because the outcome is checked
  // against the reviewed selection; the default answer fails that check, as a row of
  // RestoreOnFailure shows.
  f.port->script.assemble_recipe.push(testing::observed_outcome(testing::two_outfit_selection(), "GID-1"));
  ScriptedLineTask task;
  ASSERT_TRUE(f.assemble(testing::two_outfit_selection(), task).has_value());

  const auto calls = f.port->calls();
  const auto recipe = std::ranges::find(calls, std::string("assemble_recipe"), &testing::FakePortCall::operation);
  ASSERT_NE(recipe, calls.end());
  // The target names the observed avatar, asks for no new one and lists only "c" to be written,
  // since "b" is the same in the observed and the requested selection.
  EXPECT_EQ(recipe->target, (RecipeApplyTarget{"GID-1", std::nullopt, {"c"}}));
  // Only the written hat takes the new fit; the coat keeps its own.
  const ProductionRun after = f.stored();
  EXPECT_EQ(after.applied_fits,
            (std::vector<AppliedFit>{{"b", "fit-old", "Old", {}}, {"c", "fit-c", "Cap", {}}}));
  EXPECT_EQ(after.revisions[0].before, RevisionKind::assembly);
}

// Outfits are matched by source id and not by position: swapping two leaves nothing to write,
// while a new switch name or bone lists just the outfit it touches. An unchanged selection still
// gives a target, only with an empty list.
TEST(Assembly, WriteTargetOfTheObservedSelection) {
  const AssemblySelection observed = testing::two_outfit_selection();
  struct Case {
    std::string name;
    std::function<void(AssemblySelection&)> change;
    std::vector<std::string> write_source_ids;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](AssemblySelection&) {}, {}},
      {"a switch renamed", [](AssemblySelection& s) { s.outfits[0].toggle_name = "Jacket"; }, {"b"}},
      {"a binding changed", [](AssemblySelection& s) { s.outfits[1].bone = "Neck"; }, {"c"}},
      {"outfits swapped", [](AssemblySelection& s) { std::swap(s.outfits[0], s.outfits[1]); }, {}},
  };
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  line.result = observed_result(observed, "GID-7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblySelection selection = observed;
    c.change(selection);
    const auto target = existing_avatar_target(line, selection).value();
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, (RecipeApplyTarget{"GID-7", std::nullopt, c.write_source_ids}));
  }
  // Without an observed result there is no avatar to write into, which gives an empty optional and
  // not an error.
  ProductionRun unobserved = line;
  unobserved.result = Value();
  EXPECT_EQ(existing_avatar_target(unobserved, observed).value(), std::nullopt);
  // An observed avatar needs a non-empty string as its identity. The empty string, the number 7
  // and null are each refused, since without an identity the write has nothing to aim at.
  for (const Value& id : {Value(""), Value(7), Value()}) {
    ProductionRun no_identity = line;
    no_identity.result["facts"]["avatarGlobalObjectId"] = id;
    EXPECT_TRUE(has_production_error(existing_avatar_target(no_identity, observed).error(), "inspect_required",
                                     "Reinspect the current Avatar identity before editing."));
  }
}

TEST(Assembly, AssembleCommandRefusalsLeaveTheLineAlone) {
  struct Case {
    std::string name;
    std::function<void(ProductionRun&)> tweak;
    // Runs after the digest is taken and before the assembly, so it plays the part of a change
    // between review and confirmation.
    std::function<void(AssemblyFixture&, AssemblySelection&, std::string&)> between;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a switch label of spaces the plan had emptied", {},
       [](AssemblyFixture&, AssemblySelection& s, std::string&) { s.outfits[0].toggle_name = "   "; }, "plan_drift",
       "The reviewed plan changed. Review it again."},
      {"Unity looked again after the review", {},
       [](AssemblyFixture& f, AssemblySelection&, std::string&) {
         ProductionRun l = f.stored();
         // The selection stays the same; saving the line with a higher revision is enough to make
         // the reviewed digest stale.
         ++l.revision;
         ASSERT_TRUE(save_line(*f.service, l).has_value());
       },
       "plan_drift", "The reviewed plan changed. Review it again."},
      {"a digest of another selection", {},
       [](AssemblyFixture& f, AssemblySelection&, std::string& digest) { digest = f.digest(one_outfit_selection()); },
       "plan_drift", "The reviewed plan changed. Review it again."},
      {"the project changed", {},
       [](AssemblyFixture& f, AssemblySelection&, std::string&) {
         // A fallback answers every fingerprint request with "edited", so the case doesn't depend
         // on how often the port is asked.
         f.port->script.project_fingerprint.set_fallback(std::string("edited"));
       },
       "project_drift", "The project changed. Reinspect it before assembly."},
      {"the observed avatar has no identity",
       [](ProductionRun& l) {
         l.selection = one_outfit_selection();
         l.result = observed_result(one_outfit_selection(), "");
       },
       {}, "inspect_required", "Reinspect the current Avatar identity before editing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyFixture f(c.tweak);
    AssemblySelection selection = testing::two_outfit_selection();
    std::string digest = f.digest(selection);
    if (c.between) c.between(f, selection, digest);
    const std::string before = f.file();
    ScriptedLineTask task;
    // Called directly, since the fixture's assemble would compute a fresh digest and hide the
    // drift.
    const auto outcome = assemble_line(*f.service, "r1", selection, digest, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(has_production_error(outcome.error(), c.code, c.detail)) << outcome.error().code;
    EXPECT_EQ(f.file(), before);
    EXPECT_TRUE(project_calls(*f.port).empty());
  }
}

TEST(Assembly, ExecutorGuardsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(ProductionRun&, AssemblyFixture&)> tweak;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the facts say a creator patch needs manual replay",
       [](ProductionRun& l, AssemblyFixture&) {
         // The facts and the marker file are separate triggers: this row writes no marker, and the
         // next leaves the facts untouched.
         l.result = Value::parse(R"({"facts":{"faceTracking":{"manualReplayRequired":true}}})");
       },
       "qor.wyk_production.face_tracking_manual_replay"},
      {"the project holds the creator patch marker",
       [](ProductionRun& l, AssemblyFixture&) {
         test_support::write_file(fs::path(l.project_root) / "ProjectSettings" / "QOR.FaceTracking.json", "{}");
       },
       "qor.wyk_production.face_tracking_manual_replay"},
      {"the fingerprint cannot be taken",
       [](ProductionRun&, AssemblyFixture& f) { f.port->script.project_fingerprint.push(std::unexpected(kPortError)); },
       "qor.wyk_production.port_failed"},
      {"the project changed",
       [](ProductionRun&, AssemblyFixture& f) { f.port->script.project_fingerprint.push(std::string("edited")); },
       "qor.wyk_production.project_drift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyFixture f;
    ProductionRun line = f.stored();
    c.tweak(line, f);
    // The tweaked line is saved so that the file and the line in memory agree; the later
    // comparison then shows that the executor itself wrote nothing.
    ASSERT_TRUE(save_line(*f.service, line).has_value());
    const std::string before = f.file();
    AssemblyRequest request{testing::two_outfit_selection(), {}, std::nullopt, std::nullopt,
                            std::string(64, 'a'), false};
    ScriptedLineTask task;
    const auto outcome = execute_assembly(*f.service, line, request, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
    // This wording differs from the one assemble_line gives for the same code, which shows that
    // the executor's own check answered.
    if (c.code.ends_with("project_drift")) {
      EXPECT_TRUE(has_production_error(outcome.error(), "project_drift",
                                       "The project changed before assembly. Reinspect it."));
    }
    EXPECT_EQ(f.file(), before);
    EXPECT_TRUE(project_calls(*f.port).empty());
  }
}

TEST(Assembly, OlderFingerprintFormThatStillMatchesIsReplaced) {
  // Replaces the fixture's fingerprint with a prefixed form of the same value. It must count as a
  // match, or the run would end in project_drift, and the line afterwards holds the form the port
  // reports.
  AssemblyFixture f([](ProductionRun& l) { l.project_fingerprint = "sha256:project-fp"; });
  ScriptedLineTask task;
  ASSERT_TRUE(f.assemble(testing::two_outfit_selection(), task).has_value());
  EXPECT_EQ(f.stored().project_fingerprint, "project-fp");
}

TEST(Assembly, RecordCopyIsWrittenOncePerDigest) {
  AssemblyFixture f;
  // Reloads the line for each run, so the second one starts from the saved result of the first.
  // Passing the digest in lets the test choose the copy's name.
  const auto run = [&](const std::string& digest) {
    ProductionRun line = f.stored();
    AssemblyRequest request{testing::two_outfit_selection(), {}, std::nullopt, std::nullopt, digest, false};
    ScriptedLineTask task;
    ASSERT_TRUE(execute_assembly(*f.service, line, request, task).has_value());
  };
  const std::string first(64, 'a');
  run(first);
  const fs::path copy = f.data / "records" / ("r1-" + std::string(16, 'a') + ".json");
  const std::string kept = test_support::read_file(copy);
  // Moves the clock so that the second run's times differ from the first. Otherwise the newly
  // saved line could equal the kept copy, and an untouched copy would look the same as a rewritten
  // one.
  f.clock->advance(std::chrono::seconds(5));
  run(first);
  EXPECT_EQ(test_support::read_file(copy), kept);
  EXPECT_NE(f.file(), kept);
  run(std::string(64, 'b'));
  EXPECT_EQ(f.record_copies(), (std::vector<fs::path>{"r1-" + std::string(16, 'a') + ".json",
                                                      "r1-" + std::string(16, 'b') + ".json"}));
}

TEST(Assembly, RecordedAdjustments) {
  {
    // Present but empty: no extra step, and the binding is cleared.
    AssemblyFixture f([](ProductionRun& l) { l.recipe_adjustments = RecipeAdjustments{}; });
    ScriptedLineTask task;
    ASSERT_TRUE(f.assemble(testing::two_outfit_selection(), task).has_value());
    const ProductionRun after = f.stored();
    EXPECT_EQ(step_list(after), (std::vector<std::string>{"snapshot succeeded", "assembly succeeded"}));
    // Recorded adjustments are used up by the assembly that applies them; left in place, they
    // would still be there for the next one.
    EXPECT_EQ(after.recipe_adjustments, std::nullopt);
  }
  {
    AssemblyFixture f([](ProductionRun& l) { l.recipe_adjustments = RecipeAdjustments{{}, {"fix-a", "fix-b"}, {}}; });
    // Two fixes are requested and Unity reports one as applied. The line must record the reported
    // list, while the port call further down carries the requested one.
    f.port->script.run_sdk_fixes.push(outcome_with(Value::parse(R"({"facts":{"sdkFixesApplied":["fix-a"]}})")));
    ScriptedLineTask task;
    ASSERT_TRUE(f.assemble(testing::two_outfit_selection(), task).has_value());
    const ProductionRun after = f.stored();
    EXPECT_EQ(step_list(after), (std::vector<std::string>{"snapshot succeeded", "assembly succeeded",
                                                          "sdk_fix succeeded", "inspect succeeded"}));
    EXPECT_EQ(after.steps[2].name, "Run the Recipe's recorded SDK fixes");
    EXPECT_EQ(after.steps[3].name, "Recheck the assembled project in Unity");
    EXPECT_EQ(after.sdk_fixes_applied, (std::vector<std::string>{"fix-a"}));
    EXPECT_EQ(after.recipe_adjustments, std::nullopt);
    EXPECT_EQ(after.phase, "succeeded");
    const auto calls = f.port->calls();
    const auto fixes = std::ranges::find(calls, std::string("run_sdk_fixes"), &testing::FakePortCall::operation);
    ASSERT_NE(fixes, calls.end());
    EXPECT_EQ(fixes->sdk_fixes, (std::vector<std::string>{"fix-a", "fix-b"}));
  }
}

TEST(Assembly, RecipeOutcomeVerification) {
  const AssemblySelection selection = testing::two_outfit_selection();
  struct Case {
    std::string name;
    // Without a key the observed identity must stay "GID-1"; with one, it must be non-empty and
    // differ from "GID-1".
    std::optional<std::string> new_avatar_key;
    Value facts;
    std::string failure;  // empty: verified
  };
  const std::string differs = "The observed Avatar does not match the reviewed Recipe outcome.";
  // Two kinds of refusal share one code: settings that can't be read at all, and settings that
  // were read but differ in outfits or identity. The detail text tells them apart, so each failing
  // row checks it.
  const std::vector<Case> cases = {
      {"same avatar kept", std::nullopt, observed_result(selection, "GID-1"), ""},
      {"another avatar where none was asked", std::nullopt, observed_result(selection, "GID-2"), differs},
      {"a new avatar made", "recipe-key", observed_result(selection, "GID-2"), ""},
      {"no new avatar made", "recipe-key", observed_result(selection, "GID-1"), differs},
      {"an empty identity", "recipe-key", observed_result(selection, ""), differs},
      {"other outfits observed", std::nullopt, observed_result(one_outfit_selection(), "GID-1"), differs},
      {"no observed selection", std::nullopt, Value::parse(R"({"facts":{"avatarGlobalObjectId":"GID-1"}})"),
       "Unity did not verify the resulting Recipe settings."},
      {"an unreadable observed selection", std::nullopt,
       Value::parse(R"({"facts":{"observedSelection":{"avatarPrefab":1},"avatarGlobalObjectId":"GID-1"}})"),
       "Unity did not verify the resulting Recipe settings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyFixture f;
    f.port->script.assemble_recipe.push(outcome_with(c.facts));
    ProductionRun line = f.stored();
    // The target is built by hand with "GID-1" and both outfits to write, so the rows vary only in
    // the key and in what Unity reports.
    AssemblyRequest request{selection, {}, RecipeApplyTarget{"GID-1", c.new_avatar_key, {"b", "c"}}, std::nullopt,
                            std::string(64, 'c'), false};
    ScriptedLineTask task;
    const auto outcome = execute_assembly(*f.service, line, request, task);
    if (c.failure.empty()) {
      EXPECT_TRUE(outcome.has_value());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(has_production_error(outcome.error(), "recipe_result_unverified", c.failure));
      // Verification comes after Unity has changed the project, so a mismatch must put it back.
      EXPECT_EQ(f.stored().recovery, "restored");
    }
  }
}

// One failing step per row: the error, `recovery`, the version records,
// the phase, the last step and what the port was asked to do.
TEST(Assembly, RestoreOnFailure) {
  struct Case {
    std::string name;
    std::function<void(ProductionRun&)> tweak;
    std::function<void(testing::FakeProductionPort&)> script;
    // Higher values cancel later: 2 stops before the port's assemble call and leaves the snapshot
    // step as the last, while 3 and 4 end in the assembly step with assemble already called.
    int cancel_at;  // 0: never
    std::string code;
    std::optional<std::string> recovery;
    // Counted in the saved file. A record describes the line before the assembly, so it is dropped
    // when the project returns to that state and kept when the restore fails.
    std::size_t revisions;
    std::string phase;
    std::string last_step;
    std::vector<std::string> calls;
  };
  const auto rebuild = [](ProductionRun& l) {
    l.selection = other_avatar_selection();
    l.result = observed_result(other_avatar_selection(), "GID-old");
  };
  // Same prefab with an observed identity, so the port is called with assemble_recipe in place of
  // assemble.
  const auto write_into_avatar = [](ProductionRun& l) {
    l.selection = one_outfit_selection();
    l.result = observed_result(one_outfit_selection(), "GID-1");
  };
  const auto with_fixes = [](ProductionRun& l) { l.recipe_adjustments = RecipeAdjustments{{}, {"fix-a"}, {}}; };
  const std::vector<std::string> assembled = {"protect", "assemble", "restore snap-1"};
  // Once protecting has succeeded, each failure must lead to a restore call. When protecting
  // itself fails there is no new restore point to go back to, so recovery stays unset and no
  // restore is attempted.
  const std::vector<Case> cases = {
      {"protecting fails", {},
       [](auto& p) { p.script.protect_project.push(std::optional<testing::FakeResult<std::string>>(std::unexpected(kPortError))); },
       0, "qor.wyk_production.port_failed", std::nullopt, 0, "failed", "snapshot failed", {"protect"}},
      {"the fresh work scene fails", rebuild, [](auto& p) { p.script.reset_work_scene.push(std::unexpected(kPortError)); },
       0, "qor.wyk_production.port_failed", "restored", 0, "failed", "inspect failed",
       {"protect", "reset", "restore snap-1"}},
      {"the assembly fails after a rebuild", rebuild, [](auto& p) { p.script.assemble.push(std::unexpected(kPortError)); },
       0, "qor.wyk_production.port_failed", "restored", 0, "failed", "assembly failed",
       {"protect", "reset", "assemble", "restore snap-1"}},
      {"the assembly fails", {}, [](auto& p) { p.script.assemble.push(std::unexpected(kPortError)); }, 0,
       "qor.wyk_production.port_failed", "restored", 0, "failed", "assembly failed", assembled},
      {"cancelled at the assembly's start", {}, {}, 2, "qor.task.cancelled", "restored", 0, "stopped",
       "snapshot stopped", {"protect", "restore snap-1"}},
      {"cancelled in Unity", {}, {}, 3, "qor.task.cancelled", "restored", 0, "stopped", "assembly stopped", assembled},
      {"cancelled after the Unity call", {}, {}, 4, "qor.task.cancelled", "restored", 0, "stopped", "assembly stopped",
       assembled},
      {"another editor ran", {},
       [](auto& p) {
         UnityExchangeOutcome o = testing::fake_unity_outcome();
         // The call itself succeeds, but the answer comes from an editor version other than the
         // line's, so the result is refused.
         o.editor_version = "2023.1.0f1";
         p.script.assemble.push(o);
       },
       0, "qor.wyk_production.editor_drift", "restored", 0, "failed", "assembly failed", assembled},
      {"the recipe outcome is not verified", write_into_avatar, {}, 0, "qor.wyk_production.recipe_result_unverified",
       "restored", 0, "failed", "assembly failed",
       {"protect", "assemble_recipe", "restore snap-1"}},
      {"the fingerprint after the assembly fails", {},
       [](auto& p) {
         // The two good answers serve the checks ahead of the assembly, one in assemble_line and
         // one in execute_assembly; the third request comes after it and fails.
         p.script.project_fingerprint.push(std::string("project-fp"));
         p.script.project_fingerprint.push(std::string("project-fp"));
         p.script.project_fingerprint.push(std::unexpected(kPortError));
       },
       0, "qor.wyk_production.port_failed", "restored", 0, "failed", "assembly failed", assembled},
      {"writing the recorded lighting fails",
       [](ProductionRun& l) { l.recipe_adjustments = RecipeAdjustments{{{"Assets/Missing.mat", "0", "1"}}, {}, {}}; },
       {}, 0, "qor.wyk_production.project_missing", "restored", 0, "failed", "lighting failed", assembled},
      {"the recorded SDK fixes fail", with_fixes, [](auto& p) { p.script.run_sdk_fixes.push(std::unexpected(kPortError)); },
       0, "qor.wyk_production.port_failed", "restored", 0, "failed", "sdk_fix failed",
       {"protect", "assemble", "run_sdk_fixes", "restore snap-1"}},
      {"the recheck after the fixes fails", with_fixes,
       [](auto& p) { p.script.inspect_in_unity.push(std::unexpected(kPortError)); }, 0, "qor.wyk_production.port_failed",
       "restored", 0, "failed", "inspect failed",
       {"protect", "assemble", "run_sdk_fixes", "restore snap-1"}},
      {"putting the project back fails too", {},
       [](auto& p) {
         p.script.assemble.push(std::unexpected(kPortError));
         // The returned error stays the assembly's; the restore's own code goes into recovery
         // after "restore_failed: ".
         p.script.restore_snapshot.push(std::unexpected(production_error("restore_broken", "x")));
       },
       0, "qor.wyk_production.port_failed", "restore_failed: qor.wyk_production.restore_broken", 1, "failed",
       "assembly failed", assembled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyFixture f(c.tweak);
    const ProductionRun before = f.stored();
    if (c.script) c.script(*f.port);
    testing::LateCancelTask task(c.cancel_at);
    const auto outcome = f.assemble(testing::two_outfit_selection(), task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
    const ProductionRun after = f.stored();
    EXPECT_EQ(after.recovery, c.recovery);
    // Counted in the file, since a load could add a record and turn an expected 0 into 1.
    EXPECT_EQ(f.saved().revisions.size(), c.revisions);
    EXPECT_EQ(after.phase, c.phase);
    // back() on an empty vector is undefined, so this has to end the test first.
    ASSERT_FALSE(after.steps.empty());
    EXPECT_EQ(after.steps.back().key + " " + after.steps.back().state, c.last_step);
    EXPECT_EQ(project_calls(*f.port), c.calls);
    // Once the project is back, the restore point is the one the assembly
    // found, and no snapshot was pruned (no "prune" in the calls above).
    if (after.recovery == std::optional<std::string>("restored")) {
      EXPECT_EQ(after.snapshot_id, before.snapshot_id);
    }
    // A failed assembly keeps the reviewed selection and digest.
    EXPECT_EQ(after.selection, testing::two_outfit_selection());
    EXPECT_TRUE(after.confirmed_digest.has_value());
    EXPECT_TRUE(f.record_copies().empty());
    // Picks out the rebuild rows, where the work scene may already have been reset when the
    // failure came.
    if (before.selection == other_avatar_selection()) {
      // The pre-rebuild Unity view comes back with the project.
      EXPECT_EQ(after.prefabs, before.prefabs);
      EXPECT_EQ(after.result, before.result);
      EXPECT_EQ(after.project_fingerprint, before.project_fingerprint);
    }
  }
}

TEST(Assembly, FailureAfterTheAssemblyKeepsItsCompletionTime) {
  AssemblyFixture f(
      [](ProductionRun& l) { l.recipe_adjustments = RecipeAdjustments{{{"Assets/Missing.mat", "0", "1"}}, {}, {}}; });
  ScriptedLineTask task;
  ASSERT_FALSE(f.assemble(testing::two_outfit_selection(), task).has_value());
  const ProductionRun after = f.stored();
  // A later step's failure doesn't clear the time, so a completion time alone doesn't mean the
  // line succeeded; the phase has to be read with it.
  EXPECT_EQ(after.completed_at, "2025-01-31T09:05:07.123Z");
  EXPECT_EQ(after.phase, "failed");
  EXPECT_TRUE(f.saved().revisions.empty());
}

TEST(Assembly, RecordCopyFailureFailsTheAssembly) {
  AssemblyFixture f;
  // A plain file takes the folder's name, so the copy can't be written.
  test_support::write_file(f.data / "records", "not a folder");
  ScriptedLineTask task;
  const auto outcome = f.assemble(testing::two_outfit_selection(), task);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, "qor.wyk_production.store_failed");
  const ProductionRun after = f.stored();
  EXPECT_EQ(after.recovery, "restored");
  EXPECT_EQ(after.phase, "failed");
  EXPECT_TRUE(f.saved().revisions.empty());
  // No prune call appears: older snapshots are removed only after the copy is written, so the
  // restore point is still there when writing it fails.
  EXPECT_EQ(project_calls(*f.port), (std::vector<std::string>{"protect", "assemble", "restore snap-1"}));
}

}  // namespace
}  // namespace qor::orchestrator::assembly_test

/*
 * Runs plan_revision_restore, plan_restore_delta and restore_revision against a scripted port and
 * a line saved to disk, then checks what was written and which project calls were made. The
 * fixture saves a succeeded line holding one record, and a tweak callback bends line or record
 * before the save. Tests take a review, pass its planDigest to the restore, then reload the line.
 * Scripted answers set before the review also reach the review, so failures meant for the restore
 * must be pushed after it. The table tests cover the delta, the refusals that write nothing and
 * the failures that put the project back.
 */
#include "orchestrator/wyk_production/revisions/version_restore.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/late_cancel_test_util.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/replay_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::version_restore_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::observed_result;
using testing::project_calls;
using testing::ScriptedLineTask;
using testing::step_list;

// Production codes gain the prefix "qor.wyk_production.", so this error arrives as
// "qor.wyk_production.port_failed". The short text "boom" makes it easy to see whether a step's
// sentence was put in front of it.
const AppErrorV1 kPortError = production_error("port_failed", "boom");

// Drops the last outfit, source "c", and keeps the avatar and source "b". Against the full
// two-outfit selection the difference is then exactly one added outfit.
AssemblySelection coat_only() {
  AssemblySelection s = testing::two_outfit_selection();
  s.outfits.pop_back();
  return s;
}

// A succeeded line "r1" with the coat assembled, restore point "snap-old",
// and one version record "rev-1" of the same materials with the coat and
// the hat (the hat with a fit). Unity's rechecks see the line's prefabs.
struct RestoreFixture : LineFixture {
  // The line and the record start with equal choices, so a default restore skips the materials
  // step and has only the hat to assemble. The tweak may be empty; otherwise it sees both objects
  // finished and can change either.
  explicit RestoreFixture(const std::function<void(ProductionRun&, ProductionRevision&)>& tweak = {}) {
    ProductionRun l = prepared_line("r1");
    l.phase = "succeeded";
    l.project_fingerprint = "project-fp";
    l.snapshot_id = "snap-old";
    l.selection = coat_only();
    // The result holds what Unity last observed, apart from the selection the line wants. The
    // rebuild decision and the avatar identity "GID-1" come from here, so a tweak that changes
    // what is observed must change this too.
    l.result = observed_result(coat_only(), "GID-1");
    l.completed_at = "2025-01-31T09:01:00.000Z";
    ProductionRevision record;
    record.id = "rev-1";
    record.before = RevisionKind::assembly;
    record.taken_at = "2025-01-31T08:00:00.000Z";
    record.state.choices = l.choices;
    record.state.selection = testing::two_outfit_selection();
    record.state.fits = {AppliedFit{"c", "fit-c", "Cap", {}}};
    record.summary.avatar = "Avatar Display";
    // Must run before the record is copied into the line's revisions; a later change to the local
    // record would not reach the saved file.
    if (tweak) tweak(l, record);
    l.revisions = {record};
    EXPECT_TRUE(save_line(*service, l).has_value());
    UnityExchangeOutcome seen = testing::fake_unity_outcome();
    seen.prefabs = l.prefabs;
    // Pushed answers are used up first, in order, and the fallback serves the calls after them. A
    // test can thus fail one recheck with a single push and leave the others working.
    port->script.inspect_in_unity.set_fallback(seen);
    port->script.replace_sources.set_fallback(l.sources);
  }
  ProductionRun stored() const { return load_line(*service, "r1").value(); }
  // Returns the raw text of the line's file, so comparing it before and after a call shows whether
  // anything at all was rewritten, including fields that no test names.
  std::string file() const { return test_support::read_file(data / "runs" / "r1.json"); }
  Value review() const { return plan_revision_restore(*service, "r1", "rev-1").value(); }
  // Takes a new review right before restoring, so the digest fits the current fingerprint and
  // record. Tests that need an outdated digest, or a failure that spares the review, call
  // restore_revision themselves.
  std::expected<void, AppErrorV1> restore(LineTask& task) {
    return restore_revision(*service, "r1", "rev-1", review()["planDigest"].get<std::string>(), task);
  }
};

// Uses CRLF line ends on purpose: the lighting test compares the whole file, so an edit that
// normalised line ends or touched other text would fail it.
std::string mat_text(std::string_view min, std::string_view max) {
  return "Material:\r\n    - _LightMinLimit: " + std::string(min) + "\r\n    - _LightMaxLimit: " + std::string(max) +
         "\r\n";
}

TEST(VersionRestore, ReviewTellsWhatTheRestoreWouldDo) {
  RestoreFixture f([](ProductionRun& l, ProductionRevision& r) {
    r.state.sdk_fixes = {"fix-a", "fix-b"};
    r.state.lighting = {{"Assets/M.mat", "0.1", "1"}};
    l.sdk_fixes_applied = {"fix-a"};
  });
  const std::string before = f.file();
  const Value review = f.review();
  // Collects the keys in iteration order, so the comparison fixes the order of the review's fields
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : review.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "runId", "revisionId", "planDigest", "before", "takenAt",
                                            "summary", "editedInUnity", "fits", "warning", "steps"}));
  EXPECT_EQ(review["schemaVersion"], "0.1");
  EXPECT_EQ(review["before"], "assembly");
  EXPECT_EQ(review["takenAt"], "2025-01-31T08:00:00.000Z");
  EXPECT_EQ(review["editedInUnity"], false);
  EXPECT_TRUE(review["warning"].is_null());
  EXPECT_EQ(support::json::write_compact(review["fits"]), R"([{"sourceId":"c","fitId":"fit-c","name":"Cap"}])");
  // Materials are skipped because the choices are equal. Assembly runs because the hat is missing
  // from the line, yet needs no rebuild, since the observed coat is also in the record. Of fix-a
  // and fix-b only fix-b remains, as the line already has fix-a.
  EXPECT_EQ(support::json::write_compact(review["steps"]),
            R"([{"key":"materials","skipped":true},{"key":"assembly","skipped":false,"rebuild":false},)"
            R"({"key":"lighting","skipped":false,"materials":[{"material":"Assets/M.mat","min":"0.1","max":"1"}]},)"
            R"({"key":"sdk_fix","skipped":false,"fixes":["fix-b"]}])");
  const ProductionRun line = f.stored();
  // Recomputes the digest from the reloaded line, which ties the review to the stored state and
  // the current fingerprint. This is the value restore_revision later compares.
  EXPECT_EQ(review["planDigest"], restore_plan_digest(line, line.revisions[0], "project-fp").value());
  EXPECT_EQ(f.file(), before);
}

TEST(VersionRestore, DeltaByCase) {
  LineFixture f;
  struct Case {
    std::string name;
    std::function<void(ProductionRun&, ProductionRevision&)> change;
    bool materials;
    bool selection;
    bool rebuild;
    std::vector<std::string> fixes;
  };
  // The flags are independent. Changed materials force a new assembly even when the selections are
  // equal, while empty recorded choices count as no change. A record without outfits has nothing
  // to assemble but still needs a fresh scene if Unity sees outfits. For the added outfit only the
  // line's selection shrinks; the observed result keeps both, so no rebuild follows.
  const std::vector<Case> cases = {
      {"the same state", [](auto&, auto&) {}, false, false, false, {}},
      {"the same packages and roles in another order",
       [](auto&, ProductionRevision& r) { std::ranges::reverse(r.state.choices); }, false, false, false, {}},
      {"the same package in another role",
       [](auto&, ProductionRevision& r) { r.state.choices[3].role = SourceRole::outfit; }, true, true, false, {}},
      {"a record without choices", [](auto&, ProductionRevision& r) { r.state.choices.clear(); }, false, false, false,
       {}},
      {"a record without outfits while Unity sees some",
       [](auto&, ProductionRevision& r) { r.state.selection->outfits.clear(); }, false, false, true, {}},
      {"a record without a selection while Unity sees outfits",
       [](auto&, ProductionRevision& r) { r.state.selection.reset(); }, false, false, true, {}},
      {"an outfit the record adds", [](ProductionRun& l, auto&) { l.selection = coat_only(); }, false, true, false, {}},
      {"an outfit the record drops",
       [](ProductionRun& l, ProductionRevision& r) {
         // Unity still sees "b" and "c" while the record wants only "b". Assembling into the
         // existing scene would leave "c" behind, hence both selection and rebuild.
         r.state.selection = coat_only();
         l.result = observed_result(testing::two_outfit_selection(), "GID-1");
       },
       false, true, true, {}},
      {"another avatar observed",
       [](ProductionRun& l, auto&) {
         // The outfits stay equal and only the avatar prefab differs, which alone is enough to
         // require both a new assembly and a fresh scene.
         AssemblySelection other = testing::two_outfit_selection();
         other.avatar_prefab = "Assets/D/Other.prefab";
         l.selection = other;
         l.result = observed_result(other, "GID-1");
       },
       false, true, true, {}},
      {"fixes all applied already",
       [](ProductionRun& l, ProductionRevision& r) {
         // The applied list has an extra fix and another order; membership alone decides, so
         // nothing is left to run.
         r.state.sdk_fixes = {"fix-a"};
         l.sdk_fixes_applied = {"fix-b", "fix-a"};
       },
       false, false, false, {}},
      {"fixes partly applied",
       [](ProductionRun& l, ProductionRevision& r) {
         // Leaves out fix-a and keeps the record's order for the rest: {"fix-c", "fix-a", "fix-b"}
         // becomes {"fix-c", "fix-b"}, neither sorted nor reordered by the line.
         r.state.sdk_fixes = {"fix-c", "fix-a", "fix-b"};
         l.sdk_fixes_applied = {"fix-a"};
       },
       false, false, false, {"fix-c", "fix-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new line and record that agree on choices and selection, so a flag that
    // turns true comes from that case's change.
    ProductionRun line = f.prepared_line("r1");
    line.selection = testing::two_outfit_selection();
    line.result = observed_result(testing::two_outfit_selection(), "GID-1");
    ProductionRevision record;
    record.state.choices = line.choices;
    record.state.selection = testing::two_outfit_selection();
    c.change(line, record);
    const RestoreDelta delta = plan_restore_delta(line, record);
    EXPECT_EQ(delta.materials_changed, c.materials);
    EXPECT_EQ(delta.selection_changed, c.selection);
    EXPECT_EQ(delta.rebuild, c.rebuild);
    EXPECT_EQ(delta.sdk_fixes, c.fixes);
  }
}

TEST(VersionRestore, RestoresTheRecordedSelection) {
  RestoreFixture f([](ProductionRun& l, ProductionRevision&) {
    // The line has a fit on "b" and a fix the record doesn't know. The two are treated
    // differently: fits are replaced by the record's, so "fit-b" goes, while applied fixes are not
    // undone, so "fix-z" stays.
    l.applied_fits = {AppliedFit{"b", "fit-b", "Snug", {}}};
    l.sdk_fixes_applied = {"fix-z"};
  });
  ScriptedLineTask task;
  ASSERT_TRUE(f.restore(task).has_value());
  const ProductionRun after = f.stored();
  // Steps with nothing to do leave no entry: materials, lighting and sdk_fix are absent here.
  // Protection comes first and verification last.
  EXPECT_EQ(step_list(after), (std::vector<std::string>{"protect_current succeeded", "assembly succeeded",
                                                        "reinspect succeeded"}));
  EXPECT_EQ(after.steps[1].name, "Assemble the recorded selection");
  EXPECT_EQ(after.phase, "succeeded");
  EXPECT_EQ(after.selection, testing::two_outfit_selection());
  EXPECT_EQ(after.applied_fits, (std::vector<AppliedFit>{{"c", "fit-c", "Cap", {}}}));
  EXPECT_EQ(after.sdk_fixes_applied, (std::vector<std::string>{"fix-z"}));
  // The line now points at the restore point made by this run, and snapshot_selection holds the
  // selection from before the replay. Both must belong together, or going back to "snap-1" would
  // pair the project with the wrong outfits.
  EXPECT_EQ(after.snapshot_id, "snap-1");
  EXPECT_EQ(after.snapshot_selection, coat_only());
  EXPECT_EQ(after.recovery, std::nullopt);
  // The new record goes in front and "rev-1" stays behind it. The new one captures the coat-only
  // state, so this restore can itself be reversed.
  ASSERT_EQ(after.revisions.size(), 2u);
  EXPECT_EQ(after.revisions[0].before, RevisionKind::restore);
  EXPECT_FALSE(after.revisions[0].edited_in_unity);
  EXPECT_EQ(after.revisions[0].state.selection, coat_only());
  // Written into the observed avatar: only the hat is new; only its fit goes.
  EXPECT_EQ(project_calls(*f.port),
            (std::vector<std::string>{"protect", "assemble_recipe", "prune keeping snap-1"}));
  const auto calls = f.port->calls();
  const auto recipe = std::ranges::find(calls, std::string("assemble_recipe"), &testing::FakePortCall::operation);
  // Stops the test before the iterator is dereferenced below if no recipe was assembled.
  ASSERT_NE(recipe, calls.end());
  EXPECT_EQ(recipe->target, (RecipeApplyTarget{"GID-1", std::nullopt, {"c"}}));
  // The line's own fit on "b" is not sent along, because the coat is already in the scene and only
  // the added hat is written.
  EXPECT_EQ(recipe->fits, (std::vector<GarmentFit>{{"c", {}}}));
}

TEST(VersionRestore, OutfitlessRecordStartsAFreshSceneWithoutAssembling) {
  // The selection stays present but has an empty outfit list. The delta then asks for no assembly,
  // only for a rebuild, because Unity still sees the coat.
  RestoreFixture f([](ProductionRun&, ProductionRevision& r) { r.state.selection->outfits.clear(); });
  const Value review = f.review();
  // The review's assembly step also stands for the rebuild, so it reads as not skipped although no
  // outfit will be assembled.
  EXPECT_EQ(support::json::write_compact(review["steps"][1]), R"({"key":"assembly","skipped":false,"rebuild":true})");
  ScriptedLineTask task;
  ASSERT_TRUE(f.restore(task).has_value());
  const ProductionRun after = f.stored();
  EXPECT_EQ(step_list(after), (std::vector<std::string>{"protect_current succeeded", "inspect succeeded",
                                                        "reinspect succeeded"}));
  EXPECT_EQ(after.steps[1].name, "Start a fresh work scene for the recorded version");
  // The line was succeeded before. With no outfits in the scene it falls back to "ready", and its
  // completion time is cleared with it.
  EXPECT_EQ(after.phase, "ready");
  EXPECT_EQ(after.completed_at, std::nullopt);
  EXPECT_EQ(project_calls(*f.port), (std::vector<std::string>{"protect", "reset", "prune keeping snap-1"}));
}

TEST(VersionRestore, EditedInUnityIsWarnedAndRecorded) {
  RestoreFixture f;
  // The saved line still says "project-fp", so the port's answer now differs. The edit is a
  // warning, not a refusal: the digest covers the fingerprint read at review time, and the restore
  // passes as long as that reading stays the same.
  f.port->script.project_fingerprint.set_fallback(std::string("edited in Unity"));
  const Value review = f.review();
  EXPECT_EQ(review["editedInUnity"], true);
  EXPECT_EQ(review["warning"],
            "The project changed in Unity since the last check. Restoring this version replaces those edits.");
  ScriptedLineTask task;
  ASSERT_TRUE(f.restore(task).has_value());
  EXPECT_TRUE(f.stored().revisions[0].edited_in_unity);
}

TEST(VersionRestore, LightingOnlyRestoreKeepsAFinalPhase) {
  // With no assembly and no rebuild, a succeeded line keeps its phase. A failed one becomes
  // "ready", since the verified restore ends the failure without completing the line.
  for (const std::string phase : {"succeeded", "failed"}) {
    SCOPED_TRACE(phase);
    RestoreFixture f([&](ProductionRun& l, ProductionRevision& r) {
      l.phase = phase;
      r.state.selection = coat_only();
      r.state.lighting = {{"Assets/M.mat", "0.1", "1"}};
    });
    // The file starts with limits 0 and 1 and the record wants 0.1 and 1, so just the minimum
    // changes and the rest must survive byte for byte.
    test_support::write_file(fs::path(f.project_root("r1")) / "Assets" / "M.mat", mat_text("0", "1"));
    ScriptedLineTask task;
    ASSERT_TRUE(f.restore(task).has_value());
    const ProductionRun after = f.stored();
    EXPECT_EQ(step_list(after), (std::vector<std::string>{"protect_current succeeded", "lighting succeeded",
                                                          "reinspect succeeded"}));
    EXPECT_EQ(after.phase, phase == "succeeded" ? "succeeded" : "ready");
    EXPECT_EQ(test_support::read_file(fs::path(f.project_root("r1")) / "Assets" / "M.mat"), mat_text("0.1", "1"));
  }
}

TEST(VersionRestore, MissingSourcesAreNamed) {
  RestoreFixture f([](ProductionRun&, ProductionRevision& r) {
    r.state.sources = {{"a", SourceRole::avatar, "Avatar.unitypackage", std::string(64, 'a')},
                       {"b", SourceRole::outfit, "Coat.unitypackage", std::string(64, 'b')},
                       {"c", SourceRole::outfit, "Hat.unitypackage", std::string(64, 'c')}};
  });
  // The three answers are used in source order: no value means the package is gone, the second
  // equals the recorded hash of "b", and the third differs from that of "c".
  f.port->script.source_sha256.push(std::optional<std::string>());
  f.port->script.source_sha256.push(std::optional<std::string>(std::string(64, 'b')));
  f.port->script.source_sha256.push(std::optional<std::string>(std::string(64, 'f')));
  // The check goes on past the first problem and names them all in source order. The coat matched
  // and is left out.
  EXPECT_TRUE(has_production_error(
      plan_revision_restore(*f.service, "r1", "rev-1").error(), "revision_source_missing",
      "This version's original packages are unavailable: Avatar.unitypackage is no longer in the library, "
      "Hat.unitypackage changed in the library. Supply these exact original packages in the library, then retry."));
  // A failed lookup says nothing about whether the package exists, so the port's own code comes
  // back instead of revision_source_missing.
  f.port->script.source_sha256.push(std::unexpected(kPortError));
  EXPECT_EQ(plan_revision_restore(*f.service, "r1", "rev-1").error().code, "qor.wyk_production.port_failed");
  // One hash now answers for all three sources. It fits "a" alone, so the other two are reported
  // as changed.
  f.port->script.source_sha256.set_fallback(std::optional<std::string>(std::string(64, 'a')));
  EXPECT_TRUE(has_production_error(
      plan_revision_restore(*f.service, "r1", "rev-1").error(), "revision_source_missing",
      "This version's original packages are unavailable: Coat.unitypackage changed in the library, "
      "Hat.unitypackage changed in the library. Supply these exact original packages in the library, then retry."));
}

TEST(VersionRestore, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(ProductionRun&, ProductionRevision&)> tweak;
    std::string revision_id;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a busy line", [](ProductionRun& l, auto&) { l.phase = "assembling"; }, "rev-1", "inspect_required",
       "Reinspect interrupted work before reviewing a restore."},
      {"an unknown record", {}, "rev-2", "revision_missing",
       "This version record is no longer retained. Review the line's current versions."},
      {"a record id differing in case", {}, "REV-1", "revision_missing",
       "This version record is no longer retained. Review the line's current versions."},
      {"the line needs manual replay",
       [](ProductionRun& l, auto&) {
         // The line's need for manual replay is read from the observed facts in its result, the
         // record's from a flag in its state. Each has its own sentence, so the two cases can be
         // told apart.
         l.result["facts"]["faceTracking"] = Value::parse(R"({"manualReplayRequired":true})");
       },
       "rev-1", "face_tracking_manual_replay",
       "This line contains an opaque creator patch. Recipe saving, assembly, material replacement and version replay "
       "cannot reproduce it. Use the retained full restore point or prepare a separate line from original materials "
       "and reapply the patch."},
      {"the record needs manual replay", [](auto&, ProductionRevision& r) { r.state.face_tracking_manual = true; },
       "rev-1", "face_tracking_manual_replay",
       "This version contains an opaque creator patch and requires manual replay."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreFixture f(c.tweak);
    const std::string before = f.file();
    EXPECT_TRUE(has_production_error(plan_revision_restore(*f.service, "r1", c.revision_id).error(), c.code, c.detail));
    ScriptedLineTask task;
    // This digest was not taken from a review, and yet the expected code is the review's and not
    // plan_drift. The review's refusals therefore come before the digest is compared.
    EXPECT_TRUE(
        has_production_error(restore_revision(*f.service, "r1", c.revision_id, std::string(64, '0'), task).error(),
                             c.code, c.detail));
    EXPECT_EQ(f.file(), before);
    EXPECT_TRUE(project_calls(*f.port).empty());
  }
  {
    SCOPED_TRACE("the restore's own review reads the project once, and its protect step shares that reading");
    RestoreFixture f;
    const std::string digest = f.review()["planDigest"].get<std::string>();
    // Marks where the log of port operations stands after the separate review, so that review's
    // fingerprint reading is not counted below.
    const std::size_t reviewed = f.port->operations().size();
    ScriptedLineTask task;
    (void)restore_revision(*f.service, "r1", "rev-1", digest, task);
    const std::vector<std::string> operations = f.port->operations();
    const auto protect = std::find(operations.begin() + static_cast<std::ptrdiff_t>(reviewed), operations.end(),
                                   std::string("protect_project"));
    // Without this check a missing protect call would let the count run to the end of the log and
    // prove nothing about the time before protection.
    ASSERT_NE(protect, operations.end());
    EXPECT_EQ(std::count(operations.begin() + static_cast<std::ptrdiff_t>(reviewed), protect,
                         std::string("project_fingerprint")),
              1);
  }
  {
    SCOPED_TRACE("a digest reviewed before the project changed");
    RestoreFixture f;
    const std::string digest = f.review()["planDigest"].get<std::string>();
    // Changes the fingerprint between review and restore. The digest computed anew differs from
    // the one passed in, and the restore is refused before it protects or writes anything.
    f.port->script.project_fingerprint.set_fallback(std::string("edited in Unity"));
    const std::string before = f.file();
    ScriptedLineTask task;
    EXPECT_TRUE(has_production_error(restore_revision(*f.service, "r1", "rev-1", digest, task).error(), "plan_drift",
                                     "The project or version record changed. Review the restore again."));
    EXPECT_EQ(f.file(), before);
    EXPECT_TRUE(project_calls(*f.port).empty());
  }
}

// One failing step per row: the error, `recovery`, whether the line's
// materials, selection and fits came back with a null result, the version
// records, the phase, the last step and what the port was asked to do.
TEST(VersionRestore, RestoreOnFailure) {
  // One choice fewer makes the materials differ, which leads through replace, inspect and
  // assembly. These rows expect a full "assemble", where rows with unchanged materials expect
  // "assemble_recipe" into the observed avatar.
  const auto other_materials = [](ProductionRun&, ProductionRevision& r) { r.state.choices.pop_back(); };
  const auto outfitless = [](ProductionRun&, ProductionRevision& r) { r.state.selection->outfits.clear(); };
  // The recorded selection equals the line's, so assembly is skipped and sdk_fix is the first step
  // after protection. The unrelated "fix-z" shows that the line's applied fixes are the same after
  // a failure.
  const auto with_fixes = [](ProductionRun& l, ProductionRevision& r) {
    r.state.selection = coat_only();
    r.state.sdk_fixes = {"fix-a"};
    l.sdk_fixes_applied = {"fix-z"};
  };
  struct Case {
    std::string name;
    std::function<void(ProductionRun&, ProductionRevision&)> tweak;
    std::function<void(testing::FakeProductionPort&)> script;
    // With the default record, 3 lands inside the assembly and 4 just after it. The first is
    // wrapped as a failed step with the production prefix; the second keeps the plain code
    // "qor.task.cancelled" and leaves phase and step "stopped".
    int cancel_at;  // 0: never
    std::string code;
    std::string detail;  // empty: not checked
    std::optional<std::string> recovery;
    // False where the run ends before a replay step could touch the project. Nothing has to be put
    // back then, so the earlier result still holds and recovery stays unset.
    bool put_back;  // choices, sources, selection and fits as before, result null
    std::size_t revisions;
    std::string phase;
    std::string last_step;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> back = {"restore snap-1"};
  // Takes the list by value and appends the put-back. Inspections are not among these calls, which
  // is why a failed inspect or reinspect adds no entry of its own.
  const auto then_back = [&](std::vector<std::string> calls) {
    calls.insert(calls.end(), back.begin(), back.end());
    return calls;
  };
  // A refused selection or a missing avatar identity names the assembly in its error, but the last
  // step is protect_current: the assembly is checked before any replay step starts, so the project
  // needs no put-back.
  const std::vector<Case> cases = {
      {"protecting fails", {},
       [](auto& p) { p.script.protect_project.push(std::optional<testing::FakeResult<std::string>>(std::unexpected(kPortError))); },
       0, "qor.wyk_production.port_failed", "boom", std::nullopt, false, 0, "failed", "protect_current failed",
       {"protect"}},
      {"replacing the materials fails", other_materials,
       [](auto& p) { p.script.replace_sources.push(std::unexpected(kPortError)); }, 0, "qor.wyk_production.port_failed",
       "The restore's materials step failed: boom", "restored", true, 0, "failed", "materials failed",
       then_back({"protect", "replace"})},
      {"identifying the new materials fails", other_materials,
       [](auto& p) { p.script.inspect_in_unity.push(std::unexpected(kPortError)); }, 0, "qor.wyk_production.port_failed",
       "The restore's inspect step failed: boom", "restored", true, 0, "failed", "inspect failed",
       then_back({"protect", "replace"})},
      {"the assembly fails after the materials changed", other_materials,
       [](auto& p) { p.script.assemble.push(std::unexpected(kPortError)); }, 0, "qor.wyk_production.port_failed",
       "The restore's assembly step failed: boom", "restored", true, 0, "failed", "assembly failed",
       then_back({"protect", "replace", "assemble"})},
      {"the recorded selection is refused",
       [](ProductionRun&, ProductionRevision& r) { r.state.selection->outfits[1].prefab_path = "Assets/C/Gone.prefab"; },
       {}, 0, "qor.wyk_production.outfit_invalid",
       "The restore's assembly step failed: The outfit prefab is not an observed candidate for this source.", std::nullopt,
       false, 0, "failed", "protect_current failed", {"protect"}},
      {"the observed avatar has no identity",
       [](ProductionRun& l, ProductionRevision&) { l.result = observed_result(coat_only(), ""); }, {}, 0,
       "qor.wyk_production.inspect_required",
       "The restore's assembly step failed: Reinspect the current Avatar identity before editing.", std::nullopt,
       false, 0, "failed", "protect_current failed", {"protect"}},
      {"another editor ran the assembly", {},
       [](auto& p) {
         // The port call itself succeeds here; the reported editor version causes the failure
         // afterwards. Unity has already worked on the project by then, so it must be put back.
         UnityExchangeOutcome o = testing::fake_unity_outcome();
         o.editor_version = "2023.1.0f1";
         p.script.assemble_recipe.push(o);
       },
       0, "qor.wyk_production.editor_drift", "The restore's assembly step failed: The actual Editor version changed.",
       "restored", true, 0, "failed", "assembly failed", then_back({"protect", "assemble_recipe"})},
      {"cancelled while Unity assembles", {}, {}, 3, "qor.wyk_production.qor.task.cancelled",
       "The restore's assembly step failed: qor.task.cancelled", "restored", true, 0, "failed", "assembly failed",
       then_back({"protect", "assemble_recipe"})},
      {"cancelled after Unity assembled", {}, {}, 4, "qor.task.cancelled", "", "restored", true, 0, "stopped",
       "assembly stopped", then_back({"protect", "assemble_recipe"})},
      {"a fresh work scene fails", outfitless,
       [](auto& p) { p.script.reset_work_scene.push(std::unexpected(kPortError)); }, 0, "qor.wyk_production.port_failed",
       "The restore's inspect step failed: boom", "restored", true, 0, "failed", "inspect failed",
       then_back({"protect", "reset"})},
      {"writing the recorded lighting fails",
       [](ProductionRun&, ProductionRevision& r) {
         // An equal selection skips assembly, so lighting is the first step to fail. The material
         // file doesn't exist in the project, and no port failure is scripted for it.
         r.state.selection = coat_only();
         r.state.lighting = {{"Assets/Missing.mat", "0.1", "1"}};
       },
       {}, 0, "qor.wyk_production.project_missing", "", "restored", true, 0, "failed", "lighting failed",
       then_back({"protect"})},
      {"the recorded SDK fixes fail", with_fixes,
       [](auto& p) { p.script.run_sdk_fixes.push(std::unexpected(kPortError)); }, 0, "qor.wyk_production.port_failed",
       "The restore's sdk_fix step failed: boom", "restored", true, 0, "failed", "sdk_fix failed",
       then_back({"protect", "run_sdk_fixes"})},
      {"the verification fails", with_fixes,
       [](auto& p) { p.script.inspect_in_unity.push(std::unexpected(kPortError)); }, 0, "qor.wyk_production.port_failed",
       "The restore's reinspect step failed: boom", "restored", true, 0, "failed", "reinspect failed",
       then_back({"protect", "run_sdk_fixes"})},
      {"putting the project back fails too", other_materials,
       [](auto& p) {
         p.script.assemble.push(std::unexpected(kPortError));
         // Two failures in one run: the caller still gets the assembly's error, and the code of
         // the failed put-back appears only in recovery. The restore record is kept here, as the
         // project's state is no longer known to match the line.
         p.script.restore_snapshot.push(std::unexpected(production_error("restore_broken", "x")));
       },
       0, "qor.wyk_production.port_failed", "", "restore_failed: qor.wyk_production.restore_broken", true, 1, "failed",
       "assembly failed", then_back({"protect", "replace", "assemble"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreFixture f(c.tweak);
    const ProductionRun before = f.stored();
    // The review must come before the scripted failures, or it would use up the pushed answers and
    // the restore would run without them.
    const std::string digest = f.review()["planDigest"].get<std::string>();
    if (c.script) c.script(*f.port);
    testing::LateCancelTask task(c.cancel_at);
    const auto outcome = restore_revision(*f.service, "r1", "rev-1", digest, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
    if (!c.detail.empty()) {
      // Cuts the 19 characters of "qor.wyk_production." because has_production_error expects the
      // bare code. The plain "qor.task.cancelled" has just 18, so substr(19) would throw; its row
      // keeps detail empty to stay out of this branch.
      EXPECT_TRUE(has_production_error(outcome.error(), outcome.error().code.substr(19), c.detail));
    }
    const ProductionRun after = f.stored();
    EXPECT_EQ(after.recovery, c.recovery);
    EXPECT_EQ(after.choices, before.choices);
    EXPECT_EQ(after.sources, before.sources);
    EXPECT_EQ(after.selection, before.selection);
    EXPECT_EQ(after.applied_fits, before.applied_fits);
    EXPECT_EQ(after.sdk_fixes_applied, before.sdk_fixes_applied);
    // After a put-back the old result is not trusted to describe the project, so it is cleared
    // until the next check; otherwise it must be unchanged.
    EXPECT_EQ(after.result.is_null(), c.put_back);
    if (!c.put_back) {
      EXPECT_EQ(after.result, before.result);
    }
    // The restore's own record is taken away again after a failure, giving a difference of 0, and
    // stays only when putting back failed, giving 1.
    EXPECT_EQ(after.revisions.size(), before.revisions.size() + c.revisions);
    if (c.revisions) {
      EXPECT_EQ(after.revisions[0].before, RevisionKind::restore);
    }
    EXPECT_EQ(after.phase, c.phase);
    // Guards the back() call below, which is undefined on an empty list.
    ASSERT_FALSE(after.steps.empty());
    EXPECT_EQ(after.steps.back().key + " " + after.steps.back().state, c.last_step);
    EXPECT_EQ(project_calls(*f.port), c.calls);
  }
}

}  // namespace
}  // namespace qor::orchestrator::version_restore_test

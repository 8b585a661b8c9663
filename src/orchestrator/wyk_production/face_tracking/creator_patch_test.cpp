/*
 * Runs the review and the patch on a stored line against a fake port whose answers are queued in
 * advance, then compares the returned error or plan, the line as stored afterwards and the port
 * calls made. `patchable_line` builds a line that passes the review, and the refusal rows change
 * it from there. A patch test first reviews to get a digest, then queues answers for the Unity
 * session and the recheck, then applies. Table rows each get a new fixture, so stored lines,
 * queued answers and recorded calls do not carry over.
 */
#include "orchestrator/wyk_production/face_tracking/creator_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/late_cancel_test_util.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/material_change.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/saved_line_watch_test_util.h"
#include "orchestrator/wyk_production/saved_recipes.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::creator_patch_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;

// Id of the first menu in the sample facts. Rows that edit `patchMenus[0]` rely on that position.
// Ids are compared with case, as the row with capitals shows.
constexpr const char* kMenu = "81275d4a53e4d3b7189db934bc88771ec1752e10b02bbddc89a31f729465e233";
// Has to stay the script path named in the sample facts: a menu can be chosen only if its source
// lists exactly this path among its assets.
constexpr const char* kScript = "Assets/Creator/Editor/ApplyFt.cs";
constexpr const char* kAvatar = "GlobalObjectId_V1-2-0123abcd-4567-0";
constexpr const char* kCompleted = "Inspect a completed line before adding face tracking.";

// Gives an id of the same length as the real ones, 64 hex digits padded with zeros: 63 becomes 62
// zeros followed by "3f". The 65th character of the buffer is for the terminator.
std::string menu_id(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

// A succeeded line assembled as selected (avatar and two outfits observed),
// whose last inspection found the editor's sample facts: two creator menus
// of source src-1, whose package imported their script.
ProductionRun patchable_line(const LineFixture& f) {
  ProductionRun line = f.prepared_line("line-1");
  // The phase alone is not enough for a review: without `completed_at` the line is refused as
  // never assembled.
  line.phase = "succeeded";
  line.completed_at = "2025-01-31T09:01:00.000Z";
  // Has to equal what the fake port answers for the project; any other text, such as "older" in
  // the refusal table, makes the review answer `project_drift`.
  line.project_fingerprint = "project-fp";
  line.unity_fingerprint = "unity-fp-assembled";
  line.revision = 4;
  line.observed_at = "2025-01-31T09:01:00.0000000Z";
  line.selection = testing::two_outfit_selection();
  // Set only so that the success test can see the patch clear it.
  line.confirmed_digest = std::string(64, 'c');
  // Appended last on purpose: the refusal rows reach this source through `sources.back()` and a
  // different one through `sources[0]`.
  line.sources.push_back(
      {"src-1", SourceRole::dependency, "Creator.unitypackage", "Creator tools", std::string(64, 'e'), {kScript}});
  line.result = Value::object();
  // Observed and selected outfits must agree, or the line does not count as assembled as selected.
  // Removing one observed outfit is enough to be refused.
  line.result["facts"]["observedSelection"] = codec::encode(*line.selection);
  line.result["facts"]["avatarGlobalObjectId"] = kAvatar;
  // An unreadable fixture is recorded as a failure and replaced by an empty object, so the line
  // can still be returned without touching a missing value.
  const auto facts = support::json::parse(test_support::read_fixture("face-tracking-facts.json"));
  EXPECT_TRUE(facts.has_value()) << "face-tracking-facts.json is not JSON";
  line.result["facts"]["faceTracking"] = facts ? *facts : Value::object();
  return line;
}

// A reference into the line, so writing through it edits the line itself; call it on the copy that
// is about to be stored.
Value& face_tracking(ProductionRun& line) { return line.result["facts"]["faceTracking"]; }

// What Unity reports once the creator patch is in: the line's facts with the
// manual-replay boundary set.
UnityExchangeOutcome patched_outcome(const ProductionRun& line) {
  UnityExchangeOutcome outcome = testing::fake_unity_outcome();
  outcome.prefabs = line.prefabs;
  // Differs from "unity-fp-assembled" so that a test can tell whether the line holds the patched
  // state or the one from before.
  outcome.project_fingerprint = "unity-fp-patched";
  // `outcome.facts` takes the whole result document, which has a `facts` member of its own. That
  // is why the name appears twice in `facts["facts"]`, here and in the failure rows.
  outcome.facts = line.result;
  outcome.facts["facts"]["faceTracking"]["manualReplayRequired"] = true;
  return outcome;
}

// A failed ASSERT leaves only this helper, not the calling test, which then goes on with whatever
// was stored before.
void store(LineFixture& f, const ProductionRun& line) { ASSERT_TRUE(save_line(*f.service, line).has_value()); }

// `value()` throws when the review is refused, so a broken setup ends the test here. Reviewing
// also asks the port for the project's fingerprint; tests that look at exact calls therefore take
// their starting count after it.
std::string reviewed_digest(LineFixture& f, const std::string& menu = kMenu) {
  return plan_face_tracking_patch(*f.service, "line-1", menu).value()["planDigest"].get<std::string>();
}

// The port calls of a patch that change or restore the project.
std::vector<std::string> patch_calls(const testing::FakeProductionPort& port) {
  // Questions such as `is_project_open` and `project_fingerprint` are left out, and the order of
  // the rest is kept. The step key is part of the text, so a call made under the wrong step fails
  // the comparison too.
  std::vector<std::string> out;
  for (const testing::FakePortCall& call : port.calls()) {
    if (call.operation == "protect_project") out.push_back("protect");
    if (call.operation == "apply_face_tracking_patch") out.push_back("patch in " + call.step_key);
    if (call.operation == "inspect_in_unity") out.push_back("inspect in " + call.step_key);
    if (call.operation == "restore_snapshot") out.push_back("restore " + call.argument);
    if (call.operation == "delete_snapshot") out.push_back("prune keeping " + call.argument);
  }
  return out;
}

// A version record carries the kind of operation it was taken ahead of. One such record therefore
// means the state before a patch is kept; none means that no record was made or that the put-back
// removed it.
std::ptrdiff_t face_tracking_records(const ProductionRun& line) {
  return std::ranges::count(line.revisions, RevisionKind::face_tracking, &ProductionRevision::before);
}

TEST(FaceTrackingPlan, ReviewsTheMenuOnTheOwnedAvatar) {
  LineFixture f;
  const ProductionRun line = patchable_line(f);
  store(f, line);
  const Value plan = plan_face_tracking_patch(*f.service, "line-1", kMenu).value();

  // Collected in iteration order, so the comparison pins the order of the keys as well as their
  // names, with `planDigest` last.
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "runId", "revision", "projectFingerprint",
                                            "unityFingerprint", "menu", "avatarGlobalObjectId", "execution", "replay",
                                            "requiresTrustedCodeConfirmation", "warning", "planDigest"}));
  EXPECT_EQ(plan["schemaVersion"], "0.1");
  EXPECT_EQ(plan["runId"], "line-1");
  EXPECT_TRUE(plan["revision"].is_number_integer());
  EXPECT_EQ(plan["revision"], 4);
  EXPECT_EQ(plan["projectFingerprint"], "project-fp");
  EXPECT_EQ(plan["unityFingerprint"], "unity-fp-assembled");
  // Compared as dumped text so that the order of the menu's keys counts too.
  EXPECT_EQ(plan["menu"].dump(), Value({{"id", kMenu}, {"sourceId", "src-1"}, {"scriptPath", kScript},
                                        {"menuPath", "Tools/Creator/Apply FT"}})
                                     .dump());
  EXPECT_EQ(plan["avatarGlobalObjectId"], kAvatar);
  EXPECT_EQ(plan["execution"], "interactive_editor");
  EXPECT_EQ(plan["replay"], "manual");
  EXPECT_EQ(plan["requiresTrustedCodeConfirmation"], true);
  EXPECT_EQ(plan["warning"],
            "Creator code runs with Editor privileges. The restore point covers only the work project. Finish on "
            "the same Avatar. Recipe and version replay will require manual reapplication.");
  // The digest cannot cover itself, so it is removed before the same function is applied again.
  Value reviewed = plan;
  reviewed.erase("planDigest");
  EXPECT_EQ(plan["planDigest"], plan_digest_of(reviewed));

  // Stable while nothing changes; nothing is written.
  EXPECT_EQ(reviewed_digest(f), plan["planDigest"].get<std::string>());
  EXPECT_EQ(load_line(*f.service, "line-1").value(), line);
  // Each menu has its own review; a new check of the project another.
  EXPECT_NE(reviewed_digest(f, "88742a49976571fccdd425e3e38e456ad9584225bc418964539ed6cd81263a87"),
            plan["planDigest"].get<std::string>());
  // Only the revision moves, from 4 to 5, while both fingerprints stay the same. The digest must
  // still change, so that a review from before a newer check is no longer accepted.
  ProductionRun rechecked = line;
  rechecked.revision = 5;
  store(f, rechecked);
  EXPECT_NE(reviewed_digest(f), plan["planDigest"].get<std::string>());
}

TEST(FaceTrackingPlan, Refusals) {
  using Change = std::function<void(ProductionRun&)>;
  // Replaces the whole list with `count` menus, the first `chosen_path_faults` of them under
  // GameObject. With `menus(2, 1)` menu 0 is bad and menu 1 is sound, yet choosing menu 1 is
  // refused: the contract applies to the list, not only to the chosen entry. The inner lambda
  // captures by copy because it runs after these parameters are gone.
  const auto menus = [](int count, int chosen_path_faults = 0) -> Change {
    return [=](ProductionRun& l) {
      Value list = Value::array();
      for (int i = 0; i < count; ++i) {
        list.push_back(Value{{"id", menu_id(i)},
                             {"sourceId", "src-1"},
                             {"scriptPath", kScript},
                             {"menuPath", i < chosen_path_faults ? "GameObject/Apply" : "Tools/Apply " + menu_id(i)}});
      }
      face_tracking(l)["patchMenus"] = list;
    };
  };
  // The chosen menu's script (imported by its source) or menu path.
  const auto script = [](std::string path) -> Change {
    // Changes the source's asset list along with the menu. Otherwise a path with an acceptable
    // form would be refused for not being imported, and the row would say nothing about the form.
    return [path](ProductionRun& l) {
      face_tracking(l)["patchMenus"][0]["scriptPath"] = path;
      l.sources.back().asset_paths = {path};
    };
  };
  const auto menu_path = [](std::string path) -> Change {
    // Only the path changes; id, source and script stay valid, so a refusal can come from the path
    // alone.
    return [path](ProductionRun& l) { face_tracking(l)["patchMenus"][0]["menuPath"] = path; };
  };
  constexpr const char* kExceeds = "Face tracking evidence exceeds its contract.";
  // Neighbouring rows mark the borders: 64 menus pass and 65 do not, "Window/" is refused and
  // "window/" passes, and ".CS" is accepted as a script ending. Facts that break the contract give
  // `receipt_invalid`, whereas sound facts in which the menu cannot be chosen give
  // `face_tracking_menu_unavailable`.
  const struct {
    const char* name;
    Change change;
    std::string menu;
    const char* code;  // "" for a plan
    const char* detail;
  } cases[] = {
      {"a ready line", [](ProductionRun& l) { l.phase = "ready"; }, kMenu, "inspect_required", kCompleted},
      {"never assembled", [](ProductionRun& l) { l.completed_at.reset(); }, kMenu, "inspect_required", kCompleted},
      {"an outfit not observed",
       [](ProductionRun& l) { l.result["facts"]["observedSelection"]["outfits"].erase(1); }, kMenu,
       "inspect_required", kCompleted},
      {"a changed project", [](ProductionRun& l) { l.project_fingerprint = "older"; }, kMenu, "project_drift",
       "The project changed. Reinspect it before assembly."},
      {"no facts", [](ProductionRun& l) { l.result["facts"].erase("faceTracking"); }, kMenu, "receipt_invalid",
       "Invalid face tracking facts."},
      {"facts with an extra key", [](ProductionRun& l) { face_tracking(l)["note"] = "x"; }, kMenu, "receipt_invalid",
       "Invalid face tracking facts."},
      {"64 menus", menus(64), menu_id(63), "", ""},
      {"65 menus", menus(65), menu_id(0), "receipt_invalid", kExceeds},
      {"another menu under GameObject", menus(2, 1), menu_id(1), "receipt_invalid", kExceeds},
      {"a script ending in .CS", script("Assets/Creator/Editor/ApplyFt.CS"), kMenu, "", ""},
      {"a script path with ..", script("Assets/Creator/../ApplyFt.cs"), kMenu, "receipt_invalid", kExceeds},
      {"a script outside Assets", script("Packages/Creator/ApplyFt.cs"), kMenu, "receipt_invalid", kExceeds},
      {"a script path with backslashes", script("Assets\\Creator\\ApplyFt.cs"), kMenu, "receipt_invalid",
       kExceeds},
      {"a menu under Window", menu_path("Window/Apply"), kMenu, "receipt_invalid", kExceeds},
      {"a menu under window", menu_path("window/Apply"), kMenu, "", ""},
      {"a menu under VRChat SDK", menu_path("VRChat SDK/Apply"), kMenu, "receipt_invalid", kExceeds},
      {"a menu path with //", menu_path("Tools//Apply"), kMenu, "receipt_invalid", kExceeds},
      {"a menu path with %", menu_path("Tools/Apply %g"), kMenu, "receipt_invalid", kExceeds},
      {"a menu path with a space and _", menu_path("Tools/Apply _g"), kMenu, "receipt_invalid", kExceeds},
      {"a menu path without /", menu_path("Apply"), kMenu, "receipt_invalid", kExceeds},
      {"an unknown menu", [](ProductionRun&) {}, std::string(64, 'f'), "face_tracking_menu_unavailable",
       "Select an unambiguous imported menu from the latest inspection."},
      {"a menu id in capitals", [](ProductionRun&) {},
       "81275D4A53E4D3B7189DB934BC88771EC1752E10B02BBDDC89A31F729465E233", "face_tracking_menu_unavailable",
       "Select an unambiguous imported menu from the latest inspection."},
      {"the script not imported by its source", [](ProductionRun& l) { l.sources.back().asset_paths.clear(); },
       kMenu, "face_tracking_menu_unavailable", "Select an unambiguous imported menu from the latest inspection."},
      {"the script imported by another source",
       [](ProductionRun& l) {
         // The menu still names src-1, but now only the first source lists the script. The refusal
         // shows that the lookup goes through the menu's own source and not through all of them.
         l.sources.back().asset_paths.clear();
         l.sources[0].asset_paths = {kScript};
       },
       kMenu, "face_tracking_menu_unavailable", "Select an unambiguous imported menu from the latest inspection."},
      {"no avatar id", [](ProductionRun& l) { l.result["facts"].erase("avatarGlobalObjectId"); }, kMenu,
       "inspect_required", "The owned Avatar identity is missing."},
      {"an empty avatar id", [](ProductionRun& l) { l.result["facts"]["avatarGlobalObjectId"] = ""; }, kMenu,
       "inspect_required", "The owned Avatar identity is missing."},
      {"an avatar id that is no text", [](ProductionRun& l) { l.result["facts"]["avatarGlobalObjectId"] = 7; }, kMenu,
       "inspect_required", "The owned Avatar identity is missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun line = patchable_line(f);
    c.change(line);
    store(f, line);
    // Read back instead of reusing `line`, so the comparison after the review is between two
    // stored states and can differ only through a write by the review.
    const ProductionRun stored = load_line(*f.service, "line-1").value();
    auto plan = plan_face_tracking_patch(*f.service, "line-1", c.menu);
    // Tests the first character: the empty code marks the rows that expect a plan.
    if (*c.code) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_TRUE(has_production_error(plan.error(), c.code, c.detail)) << plan.error().code;
    } else {
      ASSERT_TRUE(plan.has_value()) << plan.error().code;
      EXPECT_EQ((*plan)["menu"]["id"], c.menu);
    }
    EXPECT_EQ(load_line(*f.service, "line-1").value(), stored);
    // Holds for accepted and refused reviews alike: neither protects, patches, inspects nor
    // restores the project.
    EXPECT_TRUE(patch_calls(*f.port).empty());
  }
}

TEST(FaceTrackingPatch, CompletesThePatchAndTheLineThenNeedsManualReplay) {
  LineFixture f;
  const ProductionRun before = patchable_line(f);
  store(f, before);
  const std::string digest = reviewed_digest(f);
  // Two answers are needed, this one for the session and the next for the recheck. Each must carry
  // the boundary, because the patch checks both.
  f.port->script.apply_face_tracking_patch.push(patched_outcome(before));
  f.port->script.inspect_in_unity.push(patched_outcome(before));
  // Counted after the review, so the entry at this index is the first call made by the patch
  // itself. Further down it has to be `is_project_open`, ahead of the fingerprint and of
  // protecting the project.
  const std::size_t reviewed_calls = f.port->calls().size();
  ScriptedLineTask task("task-ft");
  ASSERT_TRUE(apply_face_tracking_to_line(*f.service, "line-1", kMenu, digest, true, task).has_value());

  const ProductionRun after = load_line(*f.service, "line-1").value();
  EXPECT_EQ(after.phase, "succeeded");
  EXPECT_EQ(after.task_id, "task-ft");
  EXPECT_EQ(after.recovery, std::nullopt);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(after.confirmed_digest, std::nullopt);
  EXPECT_EQ(after.snapshot_id, "snap-1");
  EXPECT_EQ(after.snapshot_selection, before.selection);
  EXPECT_EQ(after.snapshot_sources, std::nullopt);
  ASSERT_FALSE(after.revisions.empty());
  EXPECT_EQ(after.revisions[0].before, RevisionKind::face_tracking);
  EXPECT_FALSE(after.revisions[0].state.face_tracking_manual);  // the state before the patch
  EXPECT_EQ(after.result, patched_outcome(before).facts);
  EXPECT_EQ(after.unity_fingerprint, "unity-fp-patched");
  // Unity answers twice, in the session and in the recheck, but the revision rises once, here from
  // 4 to 5.
  EXPECT_EQ(after.revision, before.revision + 1);
  // Key, state and name are joined into one text per step, so the list pins the order of the steps
  // and that none was left running.
  std::vector<std::string> steps;
  for (const ProductionStep& s : after.steps) steps.push_back(s.key + " " + s.state + " " + s.name);
  EXPECT_EQ(steps, (std::vector<std::string>{"snapshot succeeded Protect the work project",
                                             "face_tracking succeeded Complete the creator patch in Unity",
                                             "inspect succeeded Check the patched Avatar"}));
  // Pruning comes last, after the recheck has accepted the patch, and spares the restore point
  // this run took.
  EXPECT_EQ(patch_calls(*f.port), (std::vector<std::string>{"protect", "patch in face_tracking", "inspect in inspect",
                                                            "prune keeping snap-1"}));
  // The avatar id in the patch must be the one from the review, since the caller passes only a
  // menu id and a digest.
  for (const testing::FakePortCall& call : f.port->calls()) {
    if (call.operation == "apply_face_tracking_patch") {
      EXPECT_EQ(call.patch, (FaceTrackingPatch{kMenu, kAvatar, true}));
    }
  }
  EXPECT_EQ(f.port->operations().at(reviewed_calls), "is_project_open");

  // What cannot reproduce the patch now refuses the line.
  EXPECT_TRUE(requires_manual_face_tracking_replay(*f.service, after));
  const AppErrorV1 manual = face_tracking_manual_replay_error();
  EXPECT_EQ(save_line_recipe(*f.service, "line-1", "Patched-1", "Patched").error(), manual);
  EXPECT_EQ(plan_line(*f.service, "line-1", *after.selection).error(), manual);
  EXPECT_EQ(change_line_sources(*f.service, "line-1", {{"a", SourceRole::avatar}, {"b", SourceRole::outfit}}, task)
                .error(),
            manual);
  // A second patch is planned against the new state only.
  EXPECT_EQ(apply_face_tracking_to_line(*f.service, "line-1", kMenu, digest, true, task).error().code,
            "qor.wyk_production.plan_drift");
}

TEST(FaceTrackingPatch, WhileTheUserWorksTheSavedLineIsAssemblingUnderItsRestorePoint) {
  LineFixture f;
  ProductionRun before = patchable_line(f);
  // Leftovers of an earlier run, set so that the test can see them gone while the new run is still
  // under way.
  before.error = "qor.wyk_production.old";
  before.recovery = "restored";
  store(f, before);
  const std::string digest = reviewed_digest(f);
  f.port->script.apply_face_tracking_patch.push(patched_outcome(before));
  f.port->script.inspect_in_unity.push(patched_outcome(before));
  // This task reads the stored line back whenever it is asked about cancellation, so `seen()`
  // shows what was saved at that moment and not what the patch holds in memory.
  testing::SavedLineWatchTask task(*f.service, "line-1");
  ASSERT_TRUE(apply_face_tracking_to_line(*f.service, "line-1", kMenu, digest, true, task).has_value());
  // Asked at the start of the first two steps, then by the session.
  ASSERT_GE(task.seen().size(), 3u);
  EXPECT_EQ(task.seen()[0].value().phase, "succeeded");  // nothing written before the first step
  // Index 2 is the third question, the one asked from inside the Unity session. This is what a
  // reader of the stored line finds while the user is working, or if the program ends there.
  const ProductionRun& during = task.seen()[2].value();
  EXPECT_EQ(during.phase, "assembling");
  EXPECT_EQ(during.task_id, "task-1");
  EXPECT_EQ(during.error, std::nullopt);
  EXPECT_EQ(during.recovery, std::nullopt);
  EXPECT_EQ(during.snapshot_id, "snap-1");
  EXPECT_EQ(during.revisions.at(0).before, RevisionKind::face_tracking);
  // A step is added when it begins: "snapshot" is done and "face_tracking" runs, while "inspect"
  // is not listed yet.
  ASSERT_EQ(during.steps.size(), 2u);
  EXPECT_EQ(during.steps[1].key + " " + during.steps[1].state, "face_tracking running");
}

TEST(FaceTrackingPatch, TheMarkerFileAloneMeansManualReplay) {
  LineFixture f;
  const ProductionRun line = patchable_line(f);
  store(f, line);
  // Makes sure that neither the facts nor the records of this line ask for manual replay, so the
  // file written next is the only cause of the refusals.
  ASSERT_FALSE(requires_manual_face_tracking_replay(*f.service, line));
  // Goes into the project folder while the stored line stays as it is. The empty object says
  // nothing about a patch, so the file's presence is what counts.
  test_support::write_file(std::filesystem::path(line.project_root) / "ProjectSettings" / "QOR.FaceTracking.json",
                           "{}");
  EXPECT_EQ(plan_line(*f.service, "line-1", *line.selection).error(), face_tracking_manual_replay_error());
  EXPECT_EQ(save_line_recipe(*f.service, "line-1", "Patched-1", "Patched").error(),
            face_tracking_manual_replay_error());
}

TEST(FaceTrackingPatch, RefusalsBeforeTheFirstStepWriteNothing) {
  // `operations` lists all port calls made after the setup, so it shows how far each refusal got:
  // none without confirmation, one question when the project is open, and the fingerprint as well
  // once a plan was made. The row with the unknown line still gets `confirmation_required`, which
  // shows that the line was not looked up first.
  const struct {
    const char* name;
    std::string run_id;
    bool confirmed;
    std::function<void(LineFixture&, std::string&)> arrange;  // may change the reviewed digest
    const char* code;
    const char* detail;
    std::vector<std::string> operations;
  } cases[] = {
      {"not confirmed, an unknown line", "line-404", false, [](LineFixture&, std::string&) {},
       "confirmation_required", "The player must confirm this creator code and its replay limits.", {}},
      {"not confirmed", "line-1", false, [](LineFixture&, std::string&) {}, "confirmation_required",
       "The player must confirm this creator code and its replay limits.", {}},
      {"the project is open in Unity", "line-1", true,
       [](LineFixture& f, std::string&) { f.port->script.is_project_open.push(true); }, "project_open",
       "Unity has this line's project open. Close that Unity window, then try again.", {"is_project_open"}},
      {"a digest of another review", "line-1", true, [](LineFixture&, std::string& d) { d = std::string(64, '0'); },
       "plan_drift", "Review the current creator patch again.", {"is_project_open", "project_fingerprint"}},
      {"a review older than the last check", "line-1", true,
       [](LineFixture& f, std::string&) {
         // Saved after the review, so the digest was made for revision 4 while the stored line is
         // at 5.
         ProductionRun line = load_line(*f.service, "line-1").value();
         ++line.revision;
         store(f, line);
       },
       "plan_drift", "Review the current creator patch again.", {"is_project_open", "project_fingerprint"}},
      {"a review of another avatar", "line-1", true,
       [](LineFixture& f, std::string&) {
         // Revision and fingerprints stay equal, so this row fails only because the digest covers
         // the avatar's id.
         ProductionRun line = load_line(*f.service, "line-1").value();
         line.result["facts"]["avatarGlobalObjectId"] = "GlobalObjectId_V1-2-other-1-0";
         store(f, line);
       },
       "plan_drift", "Review the current creator patch again.", {"is_project_open", "project_fingerprint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    store(f, patchable_line(f));
    std::string digest = reviewed_digest(f);
    c.arrange(f, digest);
    // Taken after `arrange`, which may save a changed line itself; a later difference can then
    // only come from the refused patch.
    const ProductionRun stored = load_line(*f.service, "line-1").value();
    const std::size_t calls_before = f.port->calls().size();
    ScriptedLineTask task;
    auto outcome = apply_face_tracking_to_line(*f.service, c.run_id, kMenu, digest, c.confirmed, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(has_production_error(outcome.error(), c.code, c.detail)) << outcome.error().code;
    EXPECT_EQ(load_line(*f.service, "line-1").value(), stored);
    const std::vector<std::string> all = f.port->operations();
    // Drops the calls made by the review, so only those of the refused patch are compared.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(calls_before), all.end()),
              c.operations);
  }
}

TEST(FaceTrackingPatch, RestoreOnFailure) {
  using Port = testing::FakeProductionPort;
  const AppErrorV1 port_error = production_error("port_failed", "boom");
  // The code makes the difference, not the message: this error forbids putting the project back,
  // while `port_failed` in the same place leads to a restore.
  const AppErrorV1 cleanup = production_error("process_cleanup_unverified", "Unity may still run.");
  // Both lists end with the restore. `patch_calls` would also show a prune, so these rows assert
  // that a failed run deletes no snapshot through the port.
  const std::vector<std::string> session_restored = {"protect", "patch in face_tracking", "restore snap-1"};
  const std::vector<std::string> recheck_restored = {"protect", "patch in face_tracking", "inspect in inspect",
                                                     "restore snap-1"};
  // What the recheck reports for a patch that lost something.
  const auto rechecked = [](std::function<void(UnityExchangeOutcome&)> change) {
    // The session's answer is always sound and only the recheck's copy is changed, which puts the
    // failure into the "inspect" step. `change` is captured by copy because the function runs long
    // after `rechecked` has returned.
    return [change](Port& p, const ProductionRun& line) {
      p.script.apply_face_tracking_patch.push(patched_outcome(line));
      UnityExchangeOutcome outcome = patched_outcome(line);
      change(outcome);
      p.script.inspect_in_unity.push(outcome);
    };
  };
  // One way to fail and what must be left behind. `recovery` is empty only if no restore point was
  // reached, and `records` is 1 only where the project was not put back.
  struct Case {
    const char* name;
    std::function<void(Port&, const ProductionRun&)> script;
    int cancel_at;  // 0: never
    const char* code;
    std::optional<std::string> recovery;
    std::ptrdiff_t records;
    std::vector<std::string> calls;
    const char* last_step;
    const char* phase;
    // Also true in the rows for processes that may still run, although nothing is put back there:
    // no recheck succeeded, so the line never took over a new state. It is false only where the
    // recheck had already updated the line and the restore then failed.
    bool state_before;  // result, revision and fingerprints as before the patch
  };
  const std::vector<Case> cases = {
      {"protecting fails",
       [&](Port& p, const ProductionRun&) {
         // Fails before a restore point exists, so the expected calls end at "protect" and there
         // is no recovery text.
         p.script.protect_project.push(std::optional<testing::FakeResult<std::string>>(std::unexpected(port_error)));
       },
       0, "qor.wyk_production.port_failed", std::nullopt, 0, {"protect"}, "snapshot failed", "failed", true},
      {"the user cancels in Unity",
       [&](Port& p, const ProductionRun&) {
         // A cancel reported by the port under this code ends the run as "failed". Only the task's
         // own `qor.task.cancelled`, in the last two rows, leads to "stopped".
         p.script.apply_face_tracking_patch.push(std::unexpected(production_error("patch_cancelled", "Closed.")));
       },
       0, "qor.wyk_production.patch_cancelled", "restored", 0, session_restored, "face_tracking failed", "failed",
       true},
      {"the session records no manual-replay boundary",
       [&](Port& p, const ProductionRun& line) {
         UnityExchangeOutcome outcome = patched_outcome(line);
         // The port call itself succeeds here. The run must still fail in "face_tracking", before
         // any recheck, and be put back.
         outcome.facts["facts"]["faceTracking"]["manualReplayRequired"] = false;
         p.script.apply_face_tracking_patch.push(outcome);
       },
       0, "qor.wyk_production.receipt_invalid", "restored", 0, session_restored, "face_tracking failed", "failed",
       true},
      {"the session's processes may still run",
       [&](Port& p, const ProductionRun&) { p.script.apply_face_tracking_patch.push(std::unexpected(cleanup)); }, 0,
       "qor.wyk_production.process_cleanup_unverified",
       "restore_failed: qor.wyk_production.process_cleanup_unverified", 1,
       {"protect", "patch in face_tracking"}, "face_tracking failed", "failed", true},
      {"the recheck's processes may still run",
       [&](Port& p, const ProductionRun& line) {
         // The session ends well and the recheck brings the cleanup code. It has the same effect
         // there: no restore call, and the record is kept.
         p.script.apply_face_tracking_patch.push(patched_outcome(line));
         p.script.inspect_in_unity.push(std::unexpected(cleanup));
       },
       0, "qor.wyk_production.process_cleanup_unverified",
       "restore_failed: qor.wyk_production.process_cleanup_unverified", 1,
       {"protect", "patch in face_tracking", "inspect in inspect"}, "inspect failed",
       "failed", true},
      {"the recheck fails",
       [&](Port& p, const ProductionRun& line) {
         p.script.apply_face_tracking_patch.push(patched_outcome(line));
         p.script.inspect_in_unity.push(std::unexpected(port_error));
       },
       0, "qor.wyk_production.port_failed", "restored", 0, recheck_restored, "inspect failed", "failed", true},
      {"another avatar after the patch",
       rechecked([](UnityExchangeOutcome& o) { o.facts["facts"]["avatarGlobalObjectId"] = "GlobalObjectId_V1-9"; }),
       0, "qor.wyk_production.face_tracking_target_changed", "restored", 0, recheck_restored, "inspect failed",
       "failed", true},
      {"no avatar id after the patch",
       rechecked([](UnityExchangeOutcome& o) { o.facts["facts"].erase("avatarGlobalObjectId"); }), 0,
       "qor.wyk_production.face_tracking_target_changed", "restored", 0, recheck_restored, "inspect failed", "failed",
       true},
      {"an outfit lost in the patch",
       rechecked([](UnityExchangeOutcome& o) { o.facts["facts"]["observedSelection"]["outfits"].erase(0); }), 0,
       "qor.wyk_production.face_tracking_target_changed", "restored", 0, recheck_restored, "inspect failed", "failed",
       true},
      {"the boundary lost by the recheck",
       rechecked([](UnityExchangeOutcome& o) { o.facts["facts"]["faceTracking"]["manualReplayRequired"] = false; }), 0,
       "qor.wyk_production.face_tracking_target_changed", "restored", 0, recheck_restored, "inspect failed", "failed",
       true},
      {"another avatar and the restore fails",
       [&](Port& p, const ProductionRun& line) {
         // `rechecked` returns a script function, which is called at once so that the row can
         // queue a failing restore as well. The run's error stays the one that caused the restore;
         // the restore's own failure appears only in `recovery`.
         rechecked([](UnityExchangeOutcome& o) { o.facts["facts"]["avatarGlobalObjectId"] = "GlobalObjectId_V1-9"; })(
             p, line);
         p.script.restore_snapshot.push(std::unexpected(production_error("restore_broken", "x")));
       },
       0, "qor.wyk_production.face_tracking_target_changed", "restore_failed: qor.wyk_production.restore_broken", 1,
       recheck_restored, "inspect failed", "failed", false},
      // Asked at each of three step starts, by the patch session, by the
      // recheck, then after the recheck.
      {"cancelled after the recheck", rechecked([](UnityExchangeOutcome&) {}), 6, "qor.task.cancelled", "restored", 0,
       recheck_restored, "inspect stopped", "stopped", true},
      {"cancelled during the session", [](Port&, const ProductionRun&) {}, 3, "qor.task.cancelled", "restored", 0,
       session_restored, "face_tracking stopped", "stopped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun before = patchable_line(f);
    before.recovery = "restored";  // of an earlier run: cleared when this one starts
    store(f, before);
    // Read back so that later comparisons are between two stored lines, and so that the scripted
    // outcomes are built from what the patch will load.
    before = load_line(*f.service, "line-1").value();
    const std::string digest = reviewed_digest(f);
    c.script(*f.port, before);
    // Questions count up as snapshot start 1, face_tracking start 2, session 3, inspect start 4,
    // recheck 5 and the check after it 6. Cancelling at 3 therefore stops inside the session, and
    // at 6 only after the recheck has answered in full. Adding or removing a question shifts these
    // numbers.
    testing::LateCancelTask task(c.cancel_at);
    auto outcome = apply_face_tracking_to_line(*f.service, "line-1", kMenu, digest, true, task);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
    const ProductionRun after = load_line(*f.service, "line-1").value();
    EXPECT_EQ(after.recovery, c.recovery);
    EXPECT_EQ(after.phase, c.phase);
    EXPECT_EQ(face_tracking_records(after), c.records);
    EXPECT_EQ(patch_calls(*f.port), c.calls);
    // Steps are listed as they begin, so the last entry is the one in which the run ended.
    EXPECT_EQ(after.steps.back().key + " " + after.steps.back().state, c.last_step);
    // Once the project is back, the restore point is the one the patch
    // found; only a project that could not be put back keeps the new one,
    // which holds the state before the patch.
    if (c.calls.size() > 1) {
      const bool put_back = after.recovery && *after.recovery == "restored";
      EXPECT_EQ(after.snapshot_id, put_back ? before.snapshot_id : std::optional<std::string>("snap-1"));
    }
    // The same seven fields that `put_back_unity_state` copies. A field added there needs to be
    // compared here too, or a missed put-back would go unnoticed.
    const bool state_before = after.result == before.result && after.revision == before.revision &&
                              after.prefabs == before.prefabs && after.unity_fingerprint == before.unity_fingerprint &&
                              after.project_fingerprint == before.project_fingerprint &&
                              after.observed_at == before.observed_at && after.fit_changes == before.fit_changes;
    EXPECT_EQ(state_before, c.state_before);
  }
}

}  // namespace
}  // namespace qor::orchestrator::creator_patch_test

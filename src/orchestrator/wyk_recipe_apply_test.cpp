/*
 * Runs the review and the apply command against a stored line and a scripted port, with no real
 * editor. ApplyFixture saves a line and a recipe that can be applied, and a test changes one or
 * the other through the tweak functions before saving, or the scripted answers afterwards.
 * Refusals are compared as one text of error code and message, and the line's file is compared
 * before and after where nothing may be written.
 */
#include "orchestrator/wyk_recipe_apply.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/replay_test_util.h"
#include "orchestrator/wyk_recipe/recipe_test_util.h"
#include "orchestrator/wyk_recipe_share.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::wyk_recipe_apply_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using testing::has_production_error;
using testing::hash_of;
using testing::LineFixture;
using testing::ScriptedLineTask;
using testing::verdict;

// Builds a candidate whose `avatar` flag also decides the rest: an avatar gets humanoid bones, and
// anything else gets a merge armature.
PrefabCandidate prefab(std::string source, std::string path, bool avatar) {
  PrefabCandidate p;
  p.source_id = std::move(source);
  p.path = std::move(path);
  // Reads p.path because the parameter has already been moved from. "Assets/Coat/Coat.prefab"
  // gives the name "Coat".
  p.name = fs::path(p.path).stem().string();
  p.is_avatar = avatar;
  p.has_skinned_mesh = true;
  p.has_merge_armature = !avatar;
  if (avatar) p.humanoid_bones = {"Hips", "Head"};
  return p;
}

// The coat as the line's avatar wears it: another switch label, switched off.
OutfitSelection worn_coat() {
  // Mode and bone equal the recipe's coat, so exactly two fields conflict: the label and the
  // active flag.
  return {"b", "Assets/Coat/Coat.prefab", BindingMode::merge_armature, "", "Jacket", false};
}
// Its source is not in the sample recipe, which makes the hat the outfit that an overlay has to
// retain.
OutfitSelection worn_hat() { return {"c", "Assets/Hat/Hat.prefab", BindingMode::merge_armature, "", "Hat", true}; }

// The coat comes first, and tests rely on that when they read outfits[0] of a merged selection.
AssemblySelection worn() { return {"Assets/Base/Base.prefab", {worn_coat(), worn_hat()}}; }

// A succeeded line "r1" holding the sample recipe's base (source a, its hash
// in the older "sha256:" form) with the coat (b) and a hat (c) worn, the
// recipe's pinned packages installed and the recipe saved as
// "Sample-Recipe". The recipe's lighting file exists in the project.
struct ApplyFixture : LineFixture {
  // Both tweaks run before their document is saved, so the review reads the changed version from
  // storage. An empty function means no change.
  explicit ApplyFixture(const std::function<void(ProductionRun&)>& tweak = {},
                        const std::function<void(ProductionRecipe&)>& recipe_tweak = {}) {
    ProductionRun l = line("r1");
    l.phase = "succeeded";
    // Has to equal the fingerprint the scripted port reports. The drift test changes the port's
    // answer and leaves this alone.
    l.project_fingerprint = "project-fp";
    l.choices = {{"a", SourceRole::avatar}, {"b", SourceRole::outfit}, {"c", SourceRole::outfit}};
    // Only the first hash carries the prefix, so the default line covers both forms in material
    // binding.
    l.sources = {{"a", SourceRole::avatar, "Base.unitypackage", "Base item", "sha256:" + hash_of('a'), {}},
                 {"b", SourceRole::outfit, "Coat.unitypackage", "Coat item", hash_of('b'), {}},
                 {"c", SourceRole::outfit, "Hat.unitypackage", "Hat item", hash_of('c'), {}}};
    // Long.prefab and Other.prefab share a source with the coat and the base but are not worn. The
    // blocker tests point the recipe at them.
    l.prefabs = {prefab("a", "Assets/Base/Base.prefab", true), prefab("b", "Assets/Coat/Coat.prefab", false),
                 prefab("c", "Assets/Hat/Hat.prefab", false), prefab("b", "Assets/Coat/Long.prefab", false),
                 prefab("a", "Assets/Base/Other.prefab", true)};
    l.selection = worn();
    l.result = Value::object();
    l.result["packageVersions"] = Value::parse(R"({"com.vrchat.avatars":"3.7.0","nadena.dev.modular-avatar":"1.10.3"})");
    l.result["facts"] = Value::object();
    l.result["facts"]["avatarGlobalObjectId"] = "GID-1";
    l.result["facts"]["avatarName"] = "Base";
    // The facts hold no "avatars" list by default, so reviews use the fallback to the current
    // avatar unless a test adds one.
    l.result["facts"]["observedSelection"] = codec::encode(worn());
    if (tweak) tweak(l);
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(save_line(*service, l).has_value());
    recipe = testing::sample_recipe();
    if (recipe_tweak) recipe_tweak(recipe);
    save_recipe(0);
    test_support::write_file(fs::path(project_root("r1")) / "Assets" / "Coat" / "Coat.mat",
                             "Material:\r\n    - _LightMinLimit: 0\r\n    - _LightMaxLimit: 1\r\n");
  }
  // `base` is 0 for the first save and 1 for a second one over it.
  void save_recipe(std::uint64_t base) {
    ASSERT_TRUE(write_recipe_document(production_recipe_store(support::RootName::named(data), clock), recipe.recipe_id, recipe_to_value(recipe),
                                      base)
                    .has_value());
  }
  std::expected<RecipeApplyPlan, AppErrorV1> plan(const std::optional<std::string>& avatar = std::nullopt) const {
    return plan_line_recipe_apply(*service, "r1", "Sample-Recipe", avatar);
  }
  // The raw stored text of the line, so that a comparison notices any rewrite, not just changes in
  // decoded fields.
  std::string file() const { return test_support::read_file(data / "runs" / "r1.json"); }
  // Kept so that a test can save the very same recipe again.
  ProductionRecipe recipe;
};

// Without a name the key is left out, which the review treats differently from an empty name.
// `observed` may be any value, including one that does not decode as a selection.
Value avatar_entry(std::string id, std::optional<std::string> name, const Value& observed) {
  Value entry = Value::object();
  entry["globalObjectId"] = std::move(id);
  if (name) entry["name"] = *name;
  entry["observedSelection"] = observed;
  return entry;
}

TEST(RecipeApply, PlanComparesTheRecipeWithTheCurrentAvatar) {
  ApplyFixture f;
  // The script gives this coat fit whichever selection is asked about. It never names source c, so
  // the hat still counts as having no fit and triggers a second request.
  f.adjustments->fits = {AppliedFit{"b", std::nullopt, std::nullopt, {}}};
  const std::string before = f.file();
  const RecipeApplyPlan plan = f.plan().value();
  EXPECT_EQ(plan.run_id, "r1");
  EXPECT_EQ(plan.recipe_id, "Sample-Recipe");
  EXPECT_EQ(plan.title, "Winter look");
  EXPECT_EQ(plan.avatar_name, "Base");
  EXPECT_EQ(plan.avatar_global_object_id, "GID-1");
  EXPECT_EQ(plan.plan_digest.size(), 64u);
  // The hat is the only worn outfit that the recipe does not mention.
  EXPECT_EQ(plan.retained_outfits, 1u);
  EXPECT_EQ(plan.overlay_blocker, std::nullopt);
  EXPECT_EQ(plan.current_selection, worn());
  // The coat is listed under the line's source id "b", the result of matching the material by
  // hash.
  EXPECT_EQ(plan.recipe_selection,
            (AssemblySelection{"Assets/Base/Base.prefab",
                               {{"b", "Assets/Coat/Coat.prefab", BindingMode::merge_armature, "", "Coat", true}}}));
  EXPECT_EQ(support::json::write_compact(codec::encode(plan.conflicts)),
            R"([{"sourceId":"b","packageName":"Coat.unitypackage","field":"toggleName","current":"Jacket","incoming":"Coat"},)"
            R"({"sourceId":"b","packageName":"Coat.unitypackage","field":"active","current":false,"incoming":true}])");
  EXPECT_EQ(support::json::write_compact(codec::encode(plan.targets)),
            R"([{"globalObjectId":"GID-1","name":"Base","verified":true}])");
  // The recipe's fit for the coat, and the scripted one again for the hat.
  EXPECT_EQ(plan.fits, (std::vector<FitRef>{{"b", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}}));
  // A second review of unchanged documents must agree in full, digest included; otherwise no
  // confirmed digest could ever be accepted.
  EXPECT_EQ(recipe_apply_plan_to_json(f.plan().value()), recipe_apply_plan_to_json(plan));
  // The review must leave the line's file untouched.
  EXPECT_EQ(f.file(), before);
}

TEST(RecipeApply, RecipeWinsWritesIntoTheCurrentAvatar) {
  ApplyFixture f;
  const RecipeApplyPlan plan = f.plan().value();
  // The coat takes the recipe's label and active flag at its old position, and the hat follows
  // unchanged.
  const AssemblySelection expected{"Assets/Base/Base.prefab",
                                   {{"b", "Assets/Coat/Coat.prefab", BindingMode::merge_armature, "", "Coat", true},
                                    worn_hat()}};
  EXPECT_EQ(resolve_recipe_target(plan, RecipeApplyChoice::recipe_wins).value(), expected);
  // Queued before the apply call, because the executor asks the port for this outcome during the
  // call. It reports the same avatar id, as expected for an overlay.
  f.port->script.assemble_recipe.push(testing::observed_outcome(expected, "GID-1"));
  ScriptedLineTask task;
  ASSERT_TRUE(apply_recipe(*f.service, "r1", "Sample-Recipe", std::nullopt, RecipeApplyChoice::recipe_wins,
                           plan.plan_digest, task)
                  .has_value());
  const auto calls = f.port->calls();
  const auto recipe = std::ranges::find(calls, std::string("assemble_recipe"), &testing::FakePortCall::operation);
  // Fatal, because the iterator is dereferenced right after.
  ASSERT_NE(recipe, calls.end());
  // No new avatar key, and only the coat is to be written: the hat is part of the selection but
  // did not change.
  EXPECT_EQ(recipe->target, (RecipeApplyTarget{"GID-1", std::nullopt, {"b"}}));
  EXPECT_EQ(recipe->selection, expected);
  const ProductionRun after = load_line(*f.service, "r1").value();
  EXPECT_EQ(after.phase, "succeeded");
  EXPECT_EQ(after.selection, expected);
  // The line records the digest the user confirmed.
  EXPECT_EQ(after.confirmed_digest, plan.plan_digest);
  EXPECT_EQ(after.recipe_adjustments, std::nullopt);
  std::vector<std::string> keys;
  for (const ProductionStep& s : after.steps) keys.push_back(s.key);
  // The order counts here, not just the presence of the steps.
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot", "assembly", "lighting", "sdk_fix", "inspect"}));
}

TEST(RecipeApply, NewAvatarIgnoresTheBlockerAndWritesEveryOutfit) {
  // The recipe's coat is another prefab of the same source: only a new
  // avatar can take it.
  ApplyFixture f({}, [](ProductionRecipe& r) { r.outfits[0].prefab_path = "Assets/Coat/Long.prefab"; });
  // The review still succeeds with a blocker; only the overlay choices are refused.
  const RecipeApplyPlan plan = f.plan().value();
  EXPECT_EQ(plan.overlay_blocker,
            "One material points to a different prefab. Resolve the object target or use a new Avatar; value priority "
            "cannot substitute an object.");
  // Both overlay choices must fail with the blocker's text, whether resolved directly or through
  // the full command. No port outcome is queued because the refusal comes before the executor is
  // reached.
  for (const RecipeApplyChoice choice : {RecipeApplyChoice::recipe_wins, RecipeApplyChoice::avatar_wins}) {
    EXPECT_EQ(verdict(resolve_recipe_target(plan, choice)), "recipe_target_ambiguous " + *plan.overlay_blocker);
    ScriptedLineTask task;
    EXPECT_EQ(verdict(apply_recipe(*f.service, "r1", "Sample-Recipe", std::nullopt, choice, plan.plan_digest, task)),
              "recipe_target_ambiguous " + *plan.overlay_blocker);
  }
  const AssemblySelection selection = resolve_recipe_target(plan, RecipeApplyChoice::new_avatar).value();
  EXPECT_EQ(selection, plan.recipe_selection);
  const RecipeApplyTarget target = build_recipe_apply_target(plan, RecipeApplyChoice::new_avatar, selection);
  // The target still names the reviewed avatar and adds a key for the new one. The selection is
  // the recipe's alone, so the hat is not written.
  EXPECT_EQ(target, (RecipeApplyTarget{"GID-1", "recipe-" + plan.plan_digest.substr(0, 24), {"b"}}));

  // Another object id, as the assembled avatar is not the reviewed one.
  f.port->script.assemble_recipe.push(testing::observed_outcome(selection, "GID-2"));
  ScriptedLineTask task;
  ASSERT_TRUE(apply_recipe(*f.service, "r1", "Sample-Recipe", std::nullopt, RecipeApplyChoice::new_avatar,
                           plan.plan_digest, task)
                  .has_value());
  const auto calls = f.port->calls();
  const auto recipe = std::ranges::find(calls, std::string("assemble_recipe"), &testing::FakePortCall::operation);
  ASSERT_NE(recipe, calls.end());
  EXPECT_EQ(recipe->target, target);
}

TEST(RecipeApply, ChoicesOnAnAvatarThatAlreadyWearsTheRecipe) {
  // The recipe's coat with a blank switch label: no label conflict, and the
  // avatar's label stays when the recipe wins.
  ApplyFixture f({}, [](ProductionRecipe& r) { r.outfits[0].toggle_name = ""; });
  // The default recipe gives two conflicts; blanking the label leaves only "active".
  const RecipeApplyPlan plan = f.plan().value();
  EXPECT_EQ(plan.conflicts.size(), 1u);
  EXPECT_EQ(plan.conflicts[0].field, "active");
  const AssemblySelection avatar_wins = resolve_recipe_target(plan, RecipeApplyChoice::avatar_wins).value();
  EXPECT_EQ(avatar_wins, worn());
  // The result equals what is already worn, so there is nothing to write.
  EXPECT_TRUE(build_recipe_apply_target(plan, RecipeApplyChoice::avatar_wins, avatar_wins).write_source_ids.empty());
  const AssemblySelection recipe_wins = resolve_recipe_target(plan, RecipeApplyChoice::recipe_wins).value();
  // The label survives although the rest of the coat is replaced, as the active flag on the next
  // line shows.
  EXPECT_EQ(recipe_wins.outfits[0].toggle_name, "Jacket");
  EXPECT_TRUE(recipe_wins.outfits[0].active);
  // The kept label does not spare the coat from being written, since its active flag changed.
  EXPECT_EQ(build_recipe_apply_target(plan, RecipeApplyChoice::recipe_wins, recipe_wins).write_source_ids,
            (std::vector<std::string>{"b"}));
}

// Each case changes one part of the digest's input after the review, and the old digest must then
// be refused.
TEST(RecipeApply, ChangesAfterTheReviewDrift) {
  struct Case {
    std::string name;
    std::function<void(ApplyFixture&)> change;
  };
  // The three cases touch the stored recipe document, the line document and the fits in the
  // comparison, in that order. In the first two the meaning stays the same and only the saved
  // document moves on.
  const std::vector<Case> cases = {
      {"the recipe saved again unchanged", [](ApplyFixture& f) { f.save_recipe(1); }},
      {"the line inspected again",
       [](ApplyFixture& f) {
         ProductionRun l = load_line(*f.service, "r1").value();
         // Nothing but the revision differs; that is enough, because the whole serialized run is
         // hashed.
         ++l.revision;
         ASSERT_TRUE(save_line(*f.service, l).has_value());
       }},
      {"another fit applies",
       [](ApplyFixture& f) { f.adjustments->fits = {AppliedFit{"b", "fit-1", "Snug", {}}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that changes do not add up.
    ApplyFixture f;
    const std::string digest = f.plan().value().plan_digest;
    c.change(f);
    // Taken after the change, because the second case rewrites this file itself. The comparison
    // then covers only the refused apply.
    const std::string before = f.file();
    ScriptedLineTask task;
    EXPECT_EQ(verdict(apply_recipe(*f.service, "r1", "Sample-Recipe", std::nullopt, RecipeApplyChoice::recipe_wins,
                                   digest, task)),
              "plan_drift The Recipe or Avatar changed. Review their differences again.");
    EXPECT_EQ(f.file(), before);
  }
}

TEST(RecipeApply, OwnedAvatarTargets) {
  const Value observed = codec::encode(worn());
  // Returns a line tweak that lists `count` avatars named G0, G1 and so on. `count` is copied into
  // the inner function because the parameter is gone when that runs, while `observed` lives to the
  // end of the test.
  const auto with_avatars = [&](std::size_t count) {
    return [&, count](ProductionRun& l) {
      Value avatars = Value::array();
      for (std::size_t i = 0; i < count; ++i) avatars.push_back(avatar_entry("G" + std::to_string(i), "A", observed));
      l.result["facts"]["avatars"] = avatars;
    };
  };
  {
    // Exactly the maximum is accepted. G63 is the last entry and not the line's current avatar, so
    // its selection is read from the list.
    ApplyFixture f(with_avatars(64));
    ASSERT_EQ(verdict(f.plan("G63")), "ok");
    EXPECT_EQ(f.plan("G63").value().targets.size(), 64u);
    EXPECT_EQ(f.plan("G63").value().avatar_global_object_id, "G63");
  }
  {
    // One more than the maximum refuses the review before any target is looked up.
    ApplyFixture f(with_avatars(65));
    EXPECT_EQ(verdict(f.plan()), "recipe_scene_unverified Too many owned Avatars to select safely.");
  }
  struct Case {
    std::string name;
    Value avatars;
    std::optional<std::string> selected;
    std::string outcome;  // "ok" or the verdict
  };
  const std::string no_identity = "recipe_scene_unverified An owned Avatar has no usable identity.";
  // A valid identity with an observation that does not decode, because the prefab path is a
  // number. It can be listed but not selected.
  Value unreadable = avatar_entry("G-2", "Spare", Value::parse(R"({"avatarPrefab":1})"));
  // Covers both sides of the id length limit, duplicates, and an empty list, for which only the
  // current avatar can be selected. The identity refusals need no selected id, as the whole list
  // is checked first.
  const std::vector<Case> cases = {
      {"an id of 256 bytes", Value::array({avatar_entry(std::string(256, 'g'), "A", observed)}), std::string(256, 'g'),
       "ok"},
      {"an id of 257 bytes", Value::array({avatar_entry(std::string(257, 'g'), "A", observed)}), std::nullopt,
       no_identity},
      {"an empty id", Value::array({avatar_entry("", "A", observed)}), std::nullopt, no_identity},
      {"the same id twice", Value::array({avatar_entry("G", "A", observed), avatar_entry("G", "B", observed)}),
       std::nullopt, "recipe_scene_unverified Multiple Avatar observations have the same identity."},
      {"no avatars: the current one only", Value::array(), "GID-1", "ok"},
      {"no avatars: another id", Value::array(), "G-9",
       "recipe_target_missing The selected Avatar is not an observed owned object. Reinspect before selecting it."},
      {"another avatar that does not read", Value::array({unreadable}), "G-2",
       "recipe_scene_unverified Current object identities and relationships are not verified. Reinspect and resolve "
       "the named scene diagnostics first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f([&](ProductionRun& l) { l.result["facts"]["avatars"] = c.avatars; });
    EXPECT_EQ(verdict(f.plan(c.selected)), c.outcome);
  }
  {
    // Names: absent is "Avatar", empty stays empty; `verified` is whether
    // the observation reads.
    ApplyFixture f([&](ProductionRun& l) {
      // The current avatar is in the list, so the review without an id succeeds. The unreadable
      // third entry does no harm because it is not the selected one.
      l.result["facts"]["avatars"] =
          Value::array({avatar_entry("GID-1", std::nullopt, observed), avatar_entry("G-3", "", observed), unreadable});
    });
    EXPECT_EQ(support::json::write_compact(codec::encode(f.plan().value().targets)),
              R"([{"globalObjectId":"GID-1","name":"Avatar","verified":true},)"
              R"({"globalObjectId":"G-3","name":"","verified":true},)"
              R"({"globalObjectId":"G-2","name":"Spare","verified":false}])");
  }
  {
    // A list of the wrong type is treated as absent, and the missing avatar name falls back to
    // "Avatar".
    ApplyFixture f([](ProductionRun& l) {
      l.result["facts"].erase("avatarName");
      l.result["facts"]["avatars"] = "not a list";
    });
    EXPECT_EQ(support::json::write_compact(codec::encode(f.plan().value().targets)),
              R"([{"globalObjectId":"GID-1","name":"Avatar","verified":true}])");
  }
}

// Each case breaks one condition of a fixture that would otherwise be accepted, so the refusal can
// be traced to that condition.
TEST(RecipeApply, PlanRefusals) {
  struct Case {
    std::string name;
    std::function<void(ProductionRun&)> line;
    std::function<void(ProductionRecipe&)> recipe;
    // Empty means that any refusal will do, and the text is not compared.
    std::string outcome;
  };
  // Shared by the missing and the ambiguous case, whose messages differ only in the error code.
  const std::string missing_input =
      " needs one matching original input in this project. Supply and inspect it before applying the Recipe.";
  const std::vector<Case> cases = {
      {"a busy line", [](ProductionRun& l) { l.phase = "failed"; }, {},
       "inspect_required Reinspect the retained Avatar before applying a Recipe."},
      {"a line that needs manual replay",
       [](ProductionRun& l) { l.result["facts"]["faceTracking"] = Value::parse(R"({"manualReplayRequired":true})"); },
       {},
       "face_tracking_manual_replay This line contains an opaque creator patch. Recipe saving, assembly, material "
       "replacement and version replay cannot reproduce it. Use the retained full restore point or prepare a separate "
       "line from original materials and reapply the patch."},
      {"another editor", [](ProductionRun& l) { l.editor.version = "2022.3.6f1"; }, {},
       "recipe_editor_mismatch The Recipe requires a different Unity Editor. Prepare an independent project with that "
       "Editor."},
      {"no package versions", [](ProductionRun& l) { l.result.erase("packageVersions"); }, {},
       "recipe_scene_unverified Reinspect the installed package versions."},
      {"a package version that is no text",
       [](ProductionRun& l) { l.result["packageVersions"]["com.vrchat.avatars"] = 3; }, {},
       "recipe_scene_unverified Reinspect the installed package versions."},
      {"a pinned package not installed",
       [](ProductionRun& l) { l.result["packageVersions"].erase("com.vrchat.avatars"); }, {},
       "recipe_dependency_conflict com.vrchat.avatars requires 3.7.0; this project has no observed version. Resolve "
       "this dependency before applying the Recipe."},
      {"a pinned package at another version",
       [](ProductionRun& l) { l.result["packageVersions"]["nadena.dev.modular-avatar"] = "1.9.0"; }, {},
       "recipe_dependency_conflict nadena.dev.modular-avatar requires 1.10.3; this project has 1.9.0. Resolve this "
       "dependency before applying the Recipe."},
      {"no avatar identified", [](ProductionRun& l) { l.result["facts"].erase("avatarGlobalObjectId"); }, {},
       "recipe_scene_unverified The actual Avatar object has not been identified."},
      {"a material missing", [](ProductionRun& l) { l.sources[1].sha256 = hash_of('e'); }, {},
       "recipe_material_missing Coat.unitypackage" + missing_input},
      {"a material in two inputs", [](ProductionRun& l) { l.sources[2].sha256 = "sha256:" + hash_of('b'); }, {},
       "recipe_material_ambiguous Coat.unitypackage" + missing_input},
      {"an invalid recipe", {}, [](ProductionRecipe& r) { r.outfits.clear(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f(c.line, c.recipe);
    const auto plan = f.plan();
    // Fatal, so the verdict is compared only for a review that was refused.
    ASSERT_FALSE(plan.has_value());
    if (!c.outcome.empty()) {
      EXPECT_EQ(verdict(plan), c.outcome);
    }
  }
  {
    ApplyFixture f;
    // Changes what the port reports after the line was saved with "project-fp", as if the project
    // had been edited since its inspection.
    f.port->script.project_fingerprint.set_fallback(std::string("edited"));
    EXPECT_EQ(verdict(f.plan()), "project_drift The project changed. Reinspect it before comparing the Recipe.");
  }
  {
    // Another avatar prefab and then another outfit prefab: the later
    // blocker text wins.
    ApplyFixture f({}, [](ProductionRecipe& r) {
      // The avatar blocker is set first and then overwritten while the outfits are compared.
      r.avatar.prefab_path = "Assets/Base/Other.prefab";
      r.outfits[0].prefab_path = "Assets/Coat/Long.prefab";
    });
    EXPECT_EQ(f.plan().value().overlay_blocker,
              "One material points to a different prefab. Resolve the object target or use a new Avatar; value "
              "priority cannot substitute an object.");
  }
}

}  // namespace
}  // namespace qor::orchestrator::wyk_recipe_apply_test

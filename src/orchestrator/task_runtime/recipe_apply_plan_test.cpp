/*
 * Fixes the exact JSON text of a recipe apply plan and the results of the outfit and avatar
 * matching rules. The JSON tests compare compact text, so a moved key or a dropped null fails even
 * where the parsed values would be equal. The rule tests use small selections and observation
 * lists in which each element stands for one case.
 */
#include "orchestrator/task_runtime/recipe_apply_plan.h"

#include <gtest/gtest.h>

namespace qor::orchestrator::recipe_apply_plan_test {
namespace {

using support::json::Value;

// Everything but the active flag follows from the id, so two outfits made with the same id are
// equal unless their flags differ.
OutfitSelection outfit(const std::string& id, bool active = true) {
  return OutfitSelection{id, "Assets/" + id + ".prefab", BindingMode::merge_armature, "Hips", "toggle", active};
}

TEST(RecipeApplyPlan, EmptyListsAndMissingBlockerAreStillWritten) {
  RecipeApplyPlan plan;
  plan.run_id = "run";
  plan.recipe_id = "rec";
  plan.title = "T";
  plan.avatar_name = "Ava";
  plan.avatar_global_object_id = "GlobalObjectId_V1-1";
  plan.plan_digest = "sha256:ab";
  plan.retained_outfits = 2;
  plan.recipe_selection.avatar_prefab = "Assets/a.prefab";
  plan.current_selection.avatar_prefab = "Assets/a.prefab";
  // The whole document is compared at once, which also catches an extra key that a test of single
  // members would miss.
  EXPECT_EQ(support::json::write_compact(recipe_apply_plan_to_json(plan)),
            R"({"runId":"run","recipeId":"rec","title":"T","avatarName":"Ava",)"
            R"("avatarGlobalObjectId":"GlobalObjectId_V1-1","planDigest":"sha256:ab","conflicts":[],)"
            R"("retainedOutfits":2,"overlayBlocker":null,)"
            R"("recipeSelection":{"avatarPrefab":"Assets/a.prefab","outfits":[]},)"
            R"("currentSelection":{"avatarPrefab":"Assets/a.prefab","outfits":[]},"targets":[],"fits":[]})");
}

TEST(RecipeApplyPlan, ElementsKeepTheirKeyOrderAndNullValues) {
  RecipeApplyPlan plan;
  plan.overlay_blocker = "overlay open";
  // A null current value must appear as null beside its key, not make the key disappear.
  plan.conflicts.push_back(RecipeApplyConflict{"src", "pkg", "scale", Value(nullptr), Value(1.5)});
  plan.targets.push_back(RecipeAvatarTarget{"gid", "Body", true});
  // The absent second field must come out as "fitId":null.
  plan.fits.push_back(FitRef{"src", std::nullopt, "fit"});
  plan.current_selection.outfits.push_back(outfit("o1", false));
  const Value json = recipe_apply_plan_to_json(plan);
  EXPECT_EQ(support::json::write_compact(json["conflicts"]),
            R"([{"sourceId":"src","packageName":"pkg","field":"scale","current":null,"incoming":1.5}])");
  EXPECT_EQ(support::json::write_compact(json["targets"]), R"([{"globalObjectId":"gid","name":"Body","verified":true}])");
  EXPECT_EQ(support::json::write_compact(json["fits"]), R"([{"sourceId":"src","fitId":null,"name":"fit"}])");
  EXPECT_EQ(support::json::write_compact(json["currentSelection"]["outfits"]),
            R"([{"sourceId":"o1","prefabPath":"Assets/o1.prefab","mode":"merge_armature","bone":"Hips",)"
            R"("toggleName":"toggle","active":false}])");
  EXPECT_EQ(json["overlayBlocker"], "overlay open");
}

TEST(RecipeApplyPlan, RetainedOutfitsAndOutfitsToWrite) {
  // The selections overlap on purpose: "keep" is only in the current one, "same" is equal in both,
  // "flag" differs in its active flag, and "new" is only in the recipe, twice.
  AssemblySelection current{"a", {outfit("keep"), outfit("same"), outfit("flag", true)}};
  AssemblySelection recipe{"a", {outfit("same"), outfit("flag", false), outfit("new"), outfit("new")}};
  // Only "keep" counts. "flag" does not, because its source id is in the recipe even though the
  // outfits are unequal.
  EXPECT_EQ(count_retained_outfits(current, recipe), 1u);
  EXPECT_EQ(count_retained_outfits(current, AssemblySelection{"a", {}}), 3u);

  RecipeApplyPlan plan;
  plan.current_selection = current;
  // "same" is already there in all six fields; "flag" differs only in active.
  EXPECT_EQ(outfits_to_write(recipe, plan, false), (std::vector<std::string>{"flag", "new", "new"}));
  // The plan still holds the current selection here, so "same" is listed only because the avatar
  // is new.
  EXPECT_EQ(outfits_to_write(recipe, plan, true), (std::vector<std::string>{"same", "flag", "new", "new"}));
  plan.current_selection.outfits.clear();
  EXPECT_EQ(outfits_to_write(recipe, plan, false), (std::vector<std::string>{"same", "flag", "new", "new"}));
}

TEST(RecipeApplyPlan, TargetMatchNeedsAStringIdentity) {
  // The first three elements must be passed over: an identity that is a number, a value that is no
  // object, and an object without the key. The last two both match, and their "n" tells which one
  // was returned.
  const std::vector<Value> observations = {Value{{"globalObjectId", 7}}, Value("7"), Value{{"name", "x"}},
                                           Value{{"globalObjectId", "7"}, {"n", 1}},
                                           Value{{"globalObjectId", "7"}, {"n", 2}}};
  const Value* hit = match_avatar_target(observations, "7");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ((*hit)["n"], 1);
  // Identities are compared as text, so "07" does not find "7" although the numbers are equal.
  EXPECT_EQ(match_avatar_target(observations, "07"), nullptr);
}

}  // namespace
}  // namespace qor::orchestrator

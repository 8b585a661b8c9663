/*
 * Writes a recipe apply plan as JSON and answers the questions about outfits and avatar objects
 * that go with it. The member tables drive codec::encode, and the plan's own table relies on those
 * of its conflicts and targets for the nested elements. The remaining functions keep no state and
 * only read their arguments. Retention compares outfits by source id alone, while the choice of
 * what to write compares whole outfits, so the two can judge the same outfit differently.
 */
#include "orchestrator/task_runtime/recipe_apply_plan.h"

#include <algorithm>

namespace qor::codec {

using orchestrator::RecipeApplyConflict;
using orchestrator::RecipeApplyPlan;
using orchestrator::RecipeAvatarTarget;

// The table is a function-local static, built on the first call and shared afterwards, so the
// returned reference stays valid between calls.
const Members<RecipeApplyConflict>& Record<RecipeApplyConflict>::members() {
  static const auto m = codec::members<RecipeApplyConflict>(
      required("sourceId", &RecipeApplyConflict::source_id),
      required("packageName", &RecipeApplyConflict::package_name),
      required("field", &RecipeApplyConflict::field), required("current", &RecipeApplyConflict::current),
      required("incoming", &RecipeApplyConflict::incoming));
  return m;
}

const Members<RecipeAvatarTarget>& Record<RecipeAvatarTarget>::members() {
  static const auto m = codec::members<RecipeAvatarTarget>(
      required("globalObjectId", &RecipeAvatarTarget::global_object_id),
      required("name", &RecipeAvatarTarget::name), required("verified", &RecipeAvatarTarget::verified));
  return m;
}

const Members<RecipeApplyPlan>& Record<RecipeApplyPlan>::members() {
  static const auto m = codec::members<RecipeApplyPlan>(
      required("runId", &RecipeApplyPlan::run_id), required("recipeId", &RecipeApplyPlan::recipe_id),
      required("title", &RecipeApplyPlan::title), required("avatarName", &RecipeApplyPlan::avatar_name),
      required("avatarGlobalObjectId", &RecipeApplyPlan::avatar_global_object_id),
      required("planDigest", &RecipeApplyPlan::plan_digest), required("conflicts", &RecipeApplyPlan::conflicts),
      required("retainedOutfits", &RecipeApplyPlan::retained_outfits, u64),
      optional("overlayBlocker", &RecipeApplyPlan::overlay_blocker),
      required("recipeSelection", &RecipeApplyPlan::recipe_selection),
      required("currentSelection", &RecipeApplyPlan::current_selection),
      required("targets", &RecipeApplyPlan::targets), required("fits", &RecipeApplyPlan::fits));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

using support::json::Value;

Value recipe_apply_plan_to_json(const RecipeApplyPlan& plan) { return codec::encode(plan); }

std::uint64_t count_retained_outfits(const AssemblySelection& current,
                                     const AssemblySelection& recipe) {
  // With current ids keep, same, flag and recipe ids same, flag, new, only keep finds no partner
  // and the count is 1. An id that occurs twice in the current selection counts twice.
  return static_cast<std::uint64_t>(
      std::count_if(current.outfits.begin(), current.outfits.end(), [&](const OutfitSelection& o) {
        return std::none_of(recipe.outfits.begin(), recipe.outfits.end(),
                            [&](const OutfitSelection& r) { return r.source_id == o.source_id; });
      }));
}

const Value* match_avatar_target(const std::vector<Value>& observations, std::string_view chosen) {
  for (const Value& observation : observations) {
    // A bare string equal to the chosen identity is no match; only an object's member can be.
    if (!observation.is_object()) continue;
    auto id = observation.find("globalObjectId");
    // The type test must stand before get_ref, which needs the value to hold a string. A number 7
    // therefore never matches "7".
    if (id != observation.end() && id->is_string() && id->get_ref<const std::string&>() == chosen)
      return &observation;
  }
  return nullptr;
}

std::vector<std::string> outfits_to_write(const AssemblySelection& selection,
                                          const RecipeApplyPlan& plan, bool new_avatar) {
  const auto& current = plan.current_selection.outfits;
  std::vector<std::string> out;
  for (const OutfitSelection& outfit : selection.outfits) {
    // For a new avatar the search is skipped, since what the plan's current avatar wears says
    // nothing about it. An outfit whose only difference is its active flag is not found here and
    // gets written again.
    const bool already_there = !new_avatar && std::find(current.begin(), current.end(), outfit) != current.end();
    if (!already_there) out.push_back(outfit.source_id);
  }
  return out;
}

}  // namespace qor::orchestrator

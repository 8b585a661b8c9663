#pragma once
// Bringing a saved recipe onto a line whose work project holds an assembled,
// inspected avatar. The review, plan_line_recipe_apply, compares the recipe
// with an avatar the line's last inspection observed (the current one or
// another owned avatar) and returns a RecipeApplyPlan: the field conflicts,
// what blocks laying the recipe over that avatar, the targets to choose
// from, the fits that apply, and a digest over the line document, the stored
// recipe document and the comparison. apply_recipe, a task body, runs only
// with that digest: it resolves the user's RecipeApplyChoice into the
// selection to assemble and where to write it, and runs the assembly
// executor.
//
// The review reads only stored documents and the project fingerprint; it
// writes nothing. apply_recipe writes nothing itself: the executor records
// the line's new state. Errors are production errors with the sentences of
// the recipe apply rules; those of the operations called pass through.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_runtime/recipe_apply_plan.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/port.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_OWNED_AVATARS = 64;
inline constexpr std::size_t MAX_AVATAR_OBJECT_ID_BYTES = 256;

// The comparison of `recipe` with the avatar `avatar_global_object_id` of
// `line` (its current avatar when absent): the plan with an empty digest and
// no fits. Checks, first failure returned: the recipe's validity, the
// editor, the package pins, the owned avatars, the selected target and its
// observed selection, the material bindings and the recipe's selection.
std::expected<RecipeApplyPlan, AppErrorV1> plan_recipe_apply(
    const ProductionRun& line, const ProductionRecipe& recipe,
    const std::optional<std::string>& avatar_global_object_id);

// The review of applying saved recipe `recipe_id` to line `run_id`: the plan
// with its fits and digest. Refuses a line that needs a manual face-tracking
// replay, is not "succeeded" or "ready", or whose project changed.
std::expected<RecipeApplyPlan, AppErrorV1> plan_line_recipe_apply(
    const WykProductionService& service, std::string_view run_id, std::string_view recipe_id,
    const std::optional<std::string>& avatar_global_object_id);

// The selection to assemble for `choice`: the recipe's selection for
// `new_avatar`; otherwise the current selection with the recipe's new
// outfits appended and, for `recipe_wins`, its conflicting outfits replaced
// (a blank recipe switch label keeps the existing one). recipe_target_ambiguous
// with the blocker text when a blocker forbids overlaying.
std::expected<AssemblySelection, AppErrorV1> resolve_recipe_target(const RecipeApplyPlan& plan,
                                                                   RecipeApplyChoice choice);

// Where the assembly of `selection` writes: the plan's avatar, "recipe-" and
// the first 24 digest characters as the new avatar's key for `new_avatar`,
// and the outfits to write.
RecipeApplyTarget build_recipe_apply_target(const RecipeApplyPlan& plan, RecipeApplyChoice choice,
                                            const AssemblySelection& selection);

// The apply command's body: plan_drift "The Recipe or Avatar changed. Review
// their differences again." unless `confirmed_digest` is a fresh review's;
// then the executor's outcome.
std::expected<void, AppErrorV1> apply_recipe(WykProductionService& service, std::string_view run_id,
                                             std::string_view recipe_id,
                                             const std::optional<std::string>& avatar_global_object_id,
                                             RecipeApplyChoice choice, std::string_view confirmed_digest,
                                             LineTask& task);

}  // namespace qor::orchestrator

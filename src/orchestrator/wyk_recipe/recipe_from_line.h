#pragma once
// A recipe made from an assembled, inspected production line: which of the
// line's inputs the avatar really uses (named by content hash), the avatar
// and outfits the inspection observed, the package versions it observed and
// the adjustments the caller records. Reads the line only; saving the
// recipe, its guards and the store are the caller's. Pure; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_contract.h"
#include "orchestrator/wyk_production/text_rules.h"  // strip_sha256_prefix

namespace qor::orchestrator {

// The recipe of `line`, or a production error, the first of:
// - recipe_scene_unverified "Reinspect a successfully assembled Avatar
//   before saving a Recipe." when result.facts.observedSelection is missing
//   or does not read as an AssemblySelection;
// - recipe_invalid "The Avatar input is ambiguous." unless exactly one
//   avatar prefab candidate of a line source has the observed avatar path;
// - recipe_invalid "An observed outfit has no retained input." when an
//   observed outfit's source is not one of the line's sources;
// - recipe_invalid "No observed dependency versions." when
//   result.packageVersions is missing or not an object of texts;
// - validate_recipe's error for the built recipe.
// Materials are the sources the avatar uses (all of them when the facts
// carry no `usedSourceIds` array), one per content hash named after the
// first such source in line order, sorted by id. `adjustments` is moved in
// as it is: savers pass none when the line recorded no lighting, SDK fix or
// fit, and the recipe then has no adjustments.
std::expected<ProductionRecipe, AppErrorV1> build_recipe_from_line(const ProductionRun& line,
                                                                   std::string_view recipe_id,
                                                                   std::string_view title,
                                                                   std::optional<RecipeAdjustments> adjustments);

}  // namespace qor::orchestrator

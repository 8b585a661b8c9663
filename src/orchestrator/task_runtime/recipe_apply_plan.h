#pragma once
// The recipe apply plan as it is written into the document whose digest is
// the plan digest, and as routes return it: RecipeApplyPlan with its
// conflicts and avatar targets. Key order, value forms and the null of an
// absent overlay blocker are part of every plan digest. Only written, never
// read. Also the two rules the recipe apply step takes from the plan: which
// observed avatar object a chosen identity names, and which outfits to write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/fit_documents.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::orchestrator {

struct RecipeApplyConflict {
  std::string source_id;
  std::string package_name;
  std::string field;
  support::json::Value current;   // any JSON value, null included
  support::json::Value incoming;  // any JSON value, null included
};

struct RecipeAvatarTarget {
  std::string global_object_id;
  std::string name;
  bool verified = false;
};

struct RecipeApplyPlan {
  std::string run_id;
  std::string recipe_id;
  std::string title;
  std::string avatar_name;
  std::string avatar_global_object_id;
  std::string plan_digest;
  std::vector<RecipeApplyConflict> conflicts;  // the planner's order
  std::uint64_t retained_outfits = 0;          // see count_retained_outfits
  std::optional<std::string> overlay_blocker;  // null when nothing blocks
  AssemblySelection recipe_selection;
  AssemblySelection current_selection;
  std::vector<RecipeAvatarTarget> targets;
  std::vector<FitRef> fits;
};

support::json::Value recipe_apply_plan_to_json(const RecipeApplyPlan& plan);

// The outfits of `current` whose source id is the source id of no outfit of
// `recipe` (all of them when `recipe` has none).
std::uint64_t count_retained_outfits(const AssemblySelection& current,
                                     const AssemblySelection& recipe);

// The first of `observations` that is an object whose "globalObjectId"
// member is a JSON string equal byte for byte to `chosen`; null when none
// is. The pointer is into `observations`.
const support::json::Value* match_avatar_target(const std::vector<support::json::Value>& observations,
                                                std::string_view chosen);

// The source ids to write when assembling `selection` from a confirmed plan,
// in the selection's order (duplicates kept): every outfit when `new_avatar`
// or when the plan's current selection has no outfits; otherwise those
// outfits with no equal outfit (all six fields) in the current selection.
std::vector<std::string> outfits_to_write(const AssemblySelection& selection,
                                          const RecipeApplyPlan& plan, bool new_avatar);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Record<orchestrator::RecipeApplyConflict> {
  static constexpr std::string_view name = "RecipeApplyConflict";
  static const Members<orchestrator::RecipeApplyConflict>& members();
};
template <>
struct Record<orchestrator::RecipeAvatarTarget> {
  static constexpr std::string_view name = "RecipeAvatarTarget";
  static const Members<orchestrator::RecipeAvatarTarget>& members();
};
template <>
struct Record<orchestrator::RecipeApplyPlan> {
  static constexpr std::string_view name = "RecipeApplyPlan";
  static const Members<orchestrator::RecipeApplyPlan>& members();
};

}  // namespace qor::codec

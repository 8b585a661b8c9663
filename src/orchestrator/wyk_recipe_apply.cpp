/*
 * Compares a saved recipe with an avatar observed on a line and turns the user's choice into one
 * assembly request. plan_recipe_apply does the comparison on documents already in memory;
 * plan_line_recipe_apply loads them, checks the line is fit for it, then adds the fits and finally
 * the digest, which has to come last because it covers the rest of the plan. apply_recipe runs
 * that whole review again, goes on only if the digest equals the confirmed one, and passes the
 * resolved selection to execute_assembly. Failures travel as std::unexpected, and the first one
 * ends the call.
 */
#include "orchestrator/wyk_recipe_apply.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "orchestrator/wyk_production/assembly.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/saved_recipes.h"
#include "orchestrator/wyk_production/selection_rules.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "orchestrator/wyk_recipe/recipe_validation.h"
#include "support/text.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

std::unexpected<AppErrorV1> apply_refusal(std::string_view code, std::string detail) {
  return std::unexpected(production_error(code, std::move(detail)));
}

std::unexpected<AppErrorV1> scene_unverified(std::string detail) {
  return apply_refusal("recipe_scene_unverified", std::move(detail));
}

// The object member `name` of `value`, or null when there is none.
using support::json::member_of;

// An absent observation and one that does not decode both come back empty. That lets an unreadable
// avatar stay in the target list as unverified; it becomes a refusal only when that avatar is
// selected.
std::optional<AssemblySelection> read_selection(const Value* value) {
  if (!value) return std::nullopt;
  auto decoded = codec::decode<AssemblySelection>(*value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Pins are compared as exact text, not as ranges: a pin of 1.10.3 refuses an observed 1.9.0 and
// would refuse 1.10.4 too. Installed packages that the recipe does not pin are ignored.
std::expected<void, AppErrorV1> check_observed_package_pins(const ProductionRun& line, const ProductionRecipe& recipe) {
  const Value* versions = member_of(line.result, "packageVersions");
  // Every observed value is checked here, pinned or not, so the string read in the loop cannot
  // meet another JSON type.
  const bool texts = versions && versions->is_object() &&
                     std::ranges::all_of(versions->items(), [](const auto& item) { return item.value().is_string(); });
  if (!texts) return scene_unverified("Reinspect the installed package versions.");
  for (const auto& [package, pinned] : recipe.packages) {
    const auto observed = versions->find(package);
    const std::string seen = observed == versions->end() ? "no observed version" : observed->get<std::string>();
    // The end test is separate from the text comparison because `seen` then holds wording for the
    // message, not a version.
    if (observed == versions->end() || seen != pinned) {
      return apply_refusal("recipe_dependency_conflict",
                           package + " requires " + pinned + "; this project has " + seen +
                               ". Resolve this dependency before applying the Recipe.");
    }
  }
  return {};
}

// Lists the avatars that may be selected, in observed order. One entry with a bad or repeated
// identity refuses the whole list rather than being dropped from it.
std::expected<std::vector<RecipeAvatarTarget>, AppErrorV1> owned_avatar_targets(
    const Value* facts, const std::optional<std::string>& current_id) {
  std::vector<RecipeAvatarTarget> targets;
  const Value* avatars = facts ? member_of(*facts, "avatars") : nullptr;
  // A value that is not an array counts as no list, which leads to the fallback on the current
  // avatar below.
  if (avatars && avatars->is_array()) {
    if (avatars->size() > MAX_OWNED_AVATARS) return scene_unverified("Too many owned Avatars to select safely.");
    std::set<std::string> seen;
    for (const Value& entry : *avatars) {
      const Value* id = member_of(entry, "globalObjectId");
      // The limit counts bytes, not characters, and is inclusive: an id of 256 bytes passes and
      // one of 257 is refused.
      if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() ||
          id->get_ref<const std::string&>().size() > MAX_AVATAR_OBJECT_ID_BYTES) {
        return scene_unverified("An owned Avatar has no usable identity.");
      }
      // Identities must be unique because the selected avatar is later looked up by id alone.
      if (!seen.insert(id->get<std::string>()).second) {
        return scene_unverified("Multiple Avatar observations have the same identity.");
      }
      const Value* name = member_of(entry, "name");
      targets.push_back({id->get<std::string>(), name && name->is_string() ? name->get<std::string>() : "Avatar",
                         read_selection(member_of(entry, "observedSelection")).has_value()});
    }
  }
  // Without listed avatars the current one is the only target. `facts` cannot be null here, since
  // current_id is read from it. The verified flag is set without reading the observation;
  // plan_recipe_apply reads that itself and refuses when it does not decode, so no plan is
  // returned with an unread target marked verified this way.
  if (targets.empty() && current_id) {
    const Value* name = member_of(*facts, "avatarName");
    targets.push_back({*current_id, name && name->is_string() ? name->get<std::string>() : "Avatar", true});
  }
  return targets;
}

// Maps each recipe material id to the id of the line source with the same content hash. File names
// play no part, and exactly one source must match: none is "missing", two or more are "ambiguous".
std::expected<std::map<std::string, std::string>, AppErrorV1> bind_recipe_materials(const ProductionRun& line,
                                                                                     const ProductionRecipe& recipe) {
  std::map<std::string, std::string> bound;
  for (const RecipeMaterial& material : recipe.materials) {
    std::vector<std::string> matches;
    for (const PreparedSource& source : line.sources) {
      // The prefix is stripped on the line's side only, so "sha256:" plus a hash and the bare hash
      // both match the material's bare hash.
      if (strip_sha256_prefix(source.sha256) == material.sha256) matches.push_back(source.source_id);
    }
    if (matches.size() != 1) {
      return apply_refusal(matches.empty() ? "recipe_material_missing" : "recipe_material_ambiguous",
                           material.package_name +
                               " needs one matching original input in this project. Supply and inspect it before "
                               "applying the Recipe.");
    }
    bound[material.id] = matches.front();
  }
  return bound;
}

// Appends one conflict per differing field, in the fixed order mode, bone, toggleName, active.
// Both outfits must come from the same source and prefab; the caller ensures that.
void add_outfit_conflicts(const ProductionRun& line, const OutfitSelection& current, const OutfitSelection& incoming,
                          std::vector<RecipeApplyConflict>& conflicts) {
  const auto source = std::ranges::find(line.sources, incoming.source_id, &PreparedSource::source_id);
  const std::string package = source == line.sources.end() ? "" : source->name;
  // Both sides are held as JSON values so that an enumeration, a text and a flag fit the same
  // conflict record.
  const auto add = [&](std::string field, Value was, Value now) {
    if (was != now) conflicts.push_back({incoming.source_id, package, std::move(field), std::move(was), std::move(now)});
  };
  add("mode", codec::encode(current.mode), codec::encode(incoming.mode));
  add("bone", Value(current.bone), Value(incoming.bone));
  // A blank recipe label is no wish to rename, so it raises no conflict. resolve_recipe_target
  // follows the same rule and keeps the worn label.
  if (!support::is_blank(incoming.toggle_name)) {
    add("toggleName", Value(current.toggle_name), Value(incoming.toggle_name));
  }
  add("active", Value(current.active), Value(incoming.active));
}

std::expected<ProductionRecipe, AppErrorV1> read_stored_recipe(const StoredRecipeDocument& document) {
  auto recipe = recipe_from_value(document.recipe);
  if (!recipe) return std::unexpected(invalid_stored_recipe_error());
  return std::move(*recipe);
}

// The result refers either into `recipe` or to the shared empty list, so the recipe must outlive
// its use.
const std::vector<RecipeFit>& recorded_fits_of(const ProductionRecipe& recipe) {
  // Static, so that the returned reference stays valid after the call.
  static const std::vector<RecipeFit> none;
  return recipe.adjustments ? recipe.adjustments->fits : none;
}

}  // namespace

// Needs no service. A blocked overlay is reported inside a successful plan, because the recipe can
// still go onto a new avatar.
std::expected<RecipeApplyPlan, AppErrorV1> plan_recipe_apply(
    const ProductionRun& line, const ProductionRecipe& recipe,
    const std::optional<std::string>& avatar_global_object_id) {
  if (auto valid = validate_recipe(recipe); !valid) return std::unexpected(valid.error());
  if (line.editor.version != recipe.editor_version) {
    return apply_refusal("recipe_editor_mismatch",
                         "The Recipe requires a different Unity Editor. Prepare an independent project with that "
                         "Editor.");
  }
  if (auto pinned = check_observed_package_pins(line, recipe); !pinned) return std::unexpected(pinned.error());

  const Value* facts = member_of(line.result, "facts");
  std::optional<std::string> current_id;
  // An empty identity counts as no identity.
  if (const Value* id = facts ? member_of(*facts, "avatarGlobalObjectId") : nullptr;
      id && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    current_id = id->get<std::string>();
  }
  auto targets = owned_avatar_targets(facts, current_id);
  if (!targets) return std::unexpected(targets.error());
  // An explicit id wins over the line's current avatar.
  const std::optional<std::string> selected = avatar_global_object_id ? avatar_global_object_id : current_id;
  if (!selected) return scene_unverified("The actual Avatar object has not been identified.");
  // The current avatar must be found as well: if avatars are listed and it is not among them,
  // leaving out the id is refused too.
  const auto target = std::ranges::find(*targets, *selected, &RecipeAvatarTarget::global_object_id);
  if (target == targets->end()) {
    return apply_refusal("recipe_target_missing",
                         "The selected Avatar is not an observed owned object. Reinspect before selecting it.");
  }

  std::optional<AssemblySelection> current;
  // The current avatar's selection comes from the facts themselves, even if the avatar list also
  // has an entry for it. `facts` is not null in either branch, since a target can only have come
  // from it.
  if (selected == current_id) {
    current = read_selection(member_of(*facts, "observedSelection"));
  } else {
    std::vector<Value> entries;
    if (const Value* avatars = member_of(*facts, "avatars"); avatars && avatars->is_array()) {
      entries.assign(avatars->begin(), avatars->end());
    }
    // `entries` stays in scope for as long as the matched entry is read.
    const Value* entry = match_avatar_target(entries, *selected);
    if (!entry) return scene_unverified("The selected Avatar observation is missing.");
    current = read_selection(member_of(*entry, "observedSelection"));
  }
  if (!current) {
    return scene_unverified(
        "Current object identities and relationships are not verified. Reinspect and resolve the named scene "
        "diagnostics first.");
  }
  if (auto valid = validate_assembly_selection(line, *current, false); !valid) return std::unexpected(valid.error());

  // Binding puts the recipe's outfits in terms of the line's own source ids. The matching by
  // source_id below depends on that.
  auto bound = bind_recipe_materials(line, recipe);
  if (!bound) return std::unexpected(bound.error());
  auto recipe_selection = check_recipe_materials(recipe, *bound);
  if (!recipe_selection) return std::unexpected(recipe_selection.error());
  if (auto valid = validate_assembly_selection(line, *recipe_selection, false); !valid) {
    return std::unexpected(valid.error());
  }

  RecipeApplyPlan plan;
  if (recipe_selection->avatar_prefab != current->avatar_prefab) {
    plan.overlay_blocker =
        "The Recipe uses a different Avatar prefab. Choose a new Avatar; field priority cannot identify an equivalent "
        "target.";
  }
  for (const OutfitSelection& incoming : recipe_selection->outfits) {
    // An outfit whose source is not worn yet cannot conflict; it is simply added later.
    const auto existing = std::ranges::find(current->outfits, incoming.source_id, &OutfitSelection::source_id);
    if (existing == current->outfits.end()) continue;
    if (existing->prefab_path != incoming.prefab_path) {
      // This replaces an earlier blocker text, so the last one found is the one shown. The field
      // comparison is skipped because the two outfits are different objects.
      plan.overlay_blocker =
          "One material points to a different prefab. Resolve the object target or use a new Avatar; value priority "
          "cannot substitute an object.";
      continue;
    }
    add_outfit_conflicts(line, *existing, incoming, plan.conflicts);
  }
  // Counted while both selections are still whole; they are moved into the plan below. With coat
  // and hat worn and a recipe holding only the coat, the count is 1.
  plan.retained_outfits = count_retained_outfits(*current, *recipe_selection);
  plan.run_id = line.run_id;
  plan.recipe_id = recipe.recipe_id;
  plan.title = recipe.title;
  plan.avatar_name = target->name;
  plan.avatar_global_object_id = *selected;
  plan.recipe_selection = std::move(*recipe_selection);
  plan.current_selection = std::move(*current);
  plan.targets = std::move(*targets);
  return plan;
}

std::expected<RecipeApplyPlan, AppErrorV1> plan_line_recipe_apply(
    const WykProductionService& service, std::string_view run_id, std::string_view recipe_id,
    const std::optional<std::string>& avatar_global_object_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (requires_manual_face_tracking_replay(service, *line)) return std::unexpected(face_tracking_manual_replay_error());
  if (line->phase != "succeeded" && line->phase != "ready") {
    return apply_refusal("inspect_required", "Reinspect the retained Avatar before applying a Recipe.");
  }
  // A failed comparison passes its own error through, while a completed one that finds a
  // difference is reported as project_drift.
  auto compared = compare_project_fingerprint(service, *line);
  if (!compared) return std::unexpected(compared.error());
  if (!compared->first) {
    return apply_refusal("project_drift", "The project changed. Reinspect it before comparing the Recipe.");
  }
  auto stored = load_saved_recipe(service, recipe_id);
  if (!stored) return std::unexpected(stored.error());
  auto recipe = read_stored_recipe(*stored);
  if (!recipe) return std::unexpected(recipe.error());
  auto plan = plan_recipe_apply(*line, *recipe, avatar_global_object_id);
  if (!plan) return std::unexpected(plan.error());

  const std::vector<RecipeFit>& recorded = recorded_fits_of(*recipe);
  std::vector<AppliedFit> fits = service.collect_applied_fits(*line, plan->recipe_selection, recorded);
  // Worn outfits outside the recipe may have fits too. Each one without a fit so far is asked for
  // alone, together with the worn avatar prefab, so fits already found for the recipe's version
  // are not collected twice.
  for (const OutfitSelection& outfit : plan->current_selection.outfits) {
    if (std::ranges::find(fits, outfit.source_id, &AppliedFit::source_id) != fits.end()) continue;
    const AssemblySelection single{plan->current_selection.avatar_prefab, {outfit}};
    for (AppliedFit& fit : service.collect_applied_fits(*line, single, recorded)) fits.push_back(std::move(fit));
  }
  for (const AppliedFit& fit : fits) plan->fits.push_back(FitRef{fit.source_id, fit.fit_id, fit.name});

  // The plan's own digest is still empty at this point, so a repeated review of unchanged
  // documents hashes the same input and gives the same digest.
  Value input = Value::object();
  input["operation"] = "apply_recipe";
  input["run"] = serialize_production_run(*line);
  // The stored document goes in, not the decoded recipe, so saving an identical recipe again also
  // changes the digest.
  input["recipe"] = codec::encode(*stored);
  input["comparison"] = recipe_apply_plan_to_json(*plan);
  plan->plan_digest = plan_digest_of(input);
  return plan;
}

std::expected<AssemblySelection, AppErrorV1> resolve_recipe_target(const RecipeApplyPlan& plan,
                                                                   RecipeApplyChoice choice) {
  // Decided before the blocker is looked at, since a blocker only concerns laying the recipe over
  // the existing avatar.
  if (choice == RecipeApplyChoice::new_avatar) return plan.recipe_selection;
  if (plan.overlay_blocker) return apply_refusal("recipe_target_ambiguous", *plan.overlay_blocker);
  AssemblySelection selection = plan.current_selection;
  // Worn outfits keep their positions and new ones go to the end. For `avatar_wins` an outfit
  // already worn is left as it is.
  for (const OutfitSelection& incoming : plan.recipe_selection.outfits) {
    const auto existing = std::ranges::find(selection.outfits, incoming.source_id, &OutfitSelection::source_id);
    if (existing == selection.outfits.end()) {
      selection.outfits.push_back(incoming);
    } else if (choice == RecipeApplyChoice::recipe_wins) {
      // Saved before the whole outfit is overwritten: a worn "Jacket" with a blank recipe label
      // stays "Jacket", while the other fields come from the recipe.
      std::string kept_toggle = existing->toggle_name;
      *existing = incoming;
      if (support::is_blank(incoming.toggle_name)) existing->toggle_name = std::move(kept_toggle);
    }
  }
  return selection;
}

RecipeApplyTarget build_recipe_apply_target(const RecipeApplyPlan& plan, RecipeApplyChoice choice,
                                            const AssemblySelection& selection) {
  const bool new_avatar = choice == RecipeApplyChoice::new_avatar;
  RecipeApplyTarget target;
  target.avatar_global_object_id = plan.avatar_global_object_id;
  // Derived from the digest, so the same confirmed plan gives the same key. The plan must already
  // have its digest, or the key would be the bare "recipe-".
  if (new_avatar) target.new_avatar_key = "recipe-" + plan.plan_digest.substr(0, 24);
  target.write_source_ids = outfits_to_write(selection, plan, new_avatar);
  return target;
}

std::expected<void, AppErrorV1> apply_recipe(WykProductionService& service, std::string_view run_id,
                                             std::string_view recipe_id,
                                             const std::optional<std::string>& avatar_global_object_id,
                                             RecipeApplyChoice choice, std::string_view confirmed_digest,
                                             LineTask& task) {
  // The review is repeated in full, so every refusal it can give also applies at this point,
  // before anything is assembled.
  auto plan = plan_line_recipe_apply(service, run_id, recipe_id, avatar_global_object_id);
  if (!plan) return std::unexpected(plan.error());
  if (plan->plan_digest != confirmed_digest) {
    return apply_refusal("plan_drift", "The Recipe or Avatar changed. Review their differences again.");
  }
  // The plan carries references to fits but not the recipe's adjustments, which the request needs,
  // so the recipe is read again.
  auto stored = load_saved_recipe(service, recipe_id);
  if (!stored) return std::unexpected(stored.error());
  auto recipe = read_stored_recipe(*stored);
  if (!recipe) return std::unexpected(recipe.error());
  auto selection = resolve_recipe_target(*plan, choice);
  if (!selection) return std::unexpected(selection.error());
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  // The review validated the worn and the recipe selection separately; the merged one is new and
  // needs its own check.
  if (auto valid = validate_assembly_selection(*line, *selection, false); !valid) return valid;

  AssemblyRequest request;
  request.selection = *selection;
  request.target = build_recipe_apply_target(*plan, choice, *selection);
  // Collected for the final selection, which may differ from both selections the review asked
  // about.
  request.fits = service.collect_applied_fits(*line, *selection, recorded_fits_of(*recipe));
  request.recipe_adjustments = recipe->adjustments;
  request.plan_digest = std::string(confirmed_digest);
  return execute_assembly(service, *line, request, task);
}

}  // namespace qor::orchestrator

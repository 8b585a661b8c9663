/*
 * Converts in both directions between a production line and a stored recipe document. Saving loads
 * the line, confirms that the project still matches it, builds the recipe and writes it as a new
 * document; preparing goes through load_saved_recipe, so a recipe must pass its checks before it
 * shapes a line. No state is kept here: recipes and lines live in files reached through the
 * service. Recipes name materials by ids built from content hashes, and preparing maps those ids
 * to the source ids found on this machine.
 */
#include "orchestrator/wyk_production/saved_recipes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_preparation.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_recipe/recipe_from_line.h"
#include "orchestrator/wyk_recipe/recipe_validation.h"
#include "orchestrator/wyk_recipe_share.h"

namespace qor::orchestrator {

namespace {

// Shared by the phase check and the fingerprint check of save_line_recipe, so both refusals read
// the same.
constexpr std::string_view kSaveNeedsInspection = "Reinspect current project changes before saving a Recipe.";

// The adjustments recorded on `line`, none when it recorded no lighting,
// SDK fix or fit. A fit whose source the line no longer holds is left out.
std::optional<RecipeAdjustments> saved_recipe_adjustments(const WykProductionService& service,
                                                          const ProductionRun& line) {
  RecipeAdjustments adjustments;
  adjustments.lighting = service.read_line_material_lighting(line);
  adjustments.sdk_fixes = line.sdk_fixes_applied;
  for (const AppliedFit& fit : line.applied_fits) {
    auto source = std::ranges::find(line.sources, fit.source_id, &PreparedSource::source_id);
    if (source == line.sources.end()) continue;
    // A source id means something only within its line, so the fit is keyed by content instead: a
    // source whose hash is "sha256:" plus 64 times 'b' becomes "m-" plus those 64 letters.
    adjustments.fits.push_back(RecipeFit{"m-" + std::string(strip_sha256_prefix(source->sha256)), fit.objects});
  }
  // Tested after the loop, so a line whose only fits have lost their sources also yields nullopt
  // rather than an empty set of adjustments.
  if (adjustments.lighting.empty() && adjustments.sdk_fixes.empty() && adjustments.fits.empty()) return std::nullopt;
  return adjustments;
}

// Derives the role from where the recipe refers to the id. The avatar is tested first, so an id
// used for both avatar and outfit counts as avatar; one used for neither is a dependency.
SourceRole recipe_material_role(const ProductionRecipe& recipe, const std::string& material_id) {
  if (recipe.avatar.material_id == material_id) return SourceRole::avatar;
  if (std::ranges::any_of(recipe.outfits, [&](const RecipeOutfit& o) { return o.material_id == material_id; })) {
    return SourceRole::outfit;
  }
  return SourceRole::dependency;
}

}  // namespace

std::expected<std::vector<RecipeListEntry>, AppErrorV1> list_saved_recipes(const WykProductionService& service) {
  auto listed = list_recipe_documents(production_recipe_store(service.data_root()));
  if (!listed) return std::unexpected(production_store_failed_recipe(listed.error()));
  return std::move(*listed);
}

std::expected<StoredRecipeDocument, AppErrorV1> load_saved_recipe(const WykProductionService& service,
                                                                  std::string_view recipe_id) {
  return load_saved_recipe(service.data_root(), recipe_id);
}

std::expected<StoredRecipeDocument, AppErrorV1> load_saved_recipe(const support::RootName& data_folder,
                                                                  std::string_view recipe_id) {
  auto stored = read_recipe_document(production_recipe_store(data_folder), recipe_id);
  if (!stored) return std::unexpected(production_store_failed_recipe(stored.error()));
  // The read has two layers: an error means the store failed, an empty optional that no document
  // has this id. The document may be dereferenced only after both checks.
  if (!*stored) return std::unexpected(production_error("recipe_missing", "The saved Recipe is no longer available."));
  auto recipe = recipe_from_value((*stored)->recipe);
  if (!recipe) return std::unexpected(production_store_failed_json(recipe.error()));
  if (auto valid = validate_recipe(*recipe); !valid) return std::unexpected(valid.error());
  // A document can carry another id than the one it is stored under. This runs after validation,
  // so an invalid recipe is reported as invalid even when its id differs too.
  if (recipe->recipe_id != recipe_id) {
    return std::unexpected(production_error("recipe_invalid", "Recipe identity changed."));
  }
  return std::move(**stored);
}

std::expected<StoredRecipeDocument, AppErrorV1> save_line_recipe(WykProductionService& service,
                                                                 std::string_view run_id, std::string_view recipe_id,
                                                                 std::string_view title) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  // Placed ahead of the phase check, so a line that needs the replay gets this error whatever its
  // phase.
  if (requires_manual_face_tracking_replay(service, *line)) return std::unexpected(face_tracking_manual_replay_error());
  if (line->phase != "succeeded" && line->phase != "ready") {
    return std::unexpected(production_error("inspect_required", std::string(kSaveNeedsInspection)));
  }
  auto compared = compare_project_fingerprint(service, *line);
  if (!compared) return std::unexpected(compared.error());
  if (!compared->first) return std::unexpected(production_error("inspect_required", std::string(kSaveNeedsInspection)));
  // The comparison can match while the texts differ, as with "sha256:project-fp" on the line and
  // "project-fp" now. The current text is then stored, and it stays stored if a later step fails.
  if (compared->second != line->project_fingerprint) {
    line->project_fingerprint = compared->second;
    if (auto saved = save_line(service, *line); !saved) return std::unexpected(saved.error());
  }

  auto recipe = build_recipe_from_line(*line, recipe_id, title, saved_recipe_adjustments(service, *line));
  if (!recipe) return std::unexpected(recipe.error());

  const RecipeDocumentStore store = production_recipe_store(service.data_root(), service.clocks().wall);
  auto existing = read_recipe_document(store, recipe_id);
  if (!existing) return std::unexpected(production_store_failed_recipe(existing.error()));
  // Checked before the origin is recorded, so a refused duplicate does not touch the origin of the
  // recipe already saved under this id.
  if (*existing) {
    return std::unexpected(production_error("recipe_exists", "Save a revised Recipe under a new identity."));
  }
  if (auto origin = record_saved_recipe_origin(service.data_root(), *line, *recipe); !origin) {
    return std::unexpected(origin.error());
  }
  // The 0 is the expected revision and stands for "no document yet"; the first write yields
  // revision 1.
  auto written = write_recipe_document(store, recipe_id, recipe_to_value(*recipe), 0);
  if (!written) return std::unexpected(production_store_failed_recipe(written.error()));
  return std::move(*written);
}

std::expected<void, AppErrorV1> prepare_line_from_recipe(WykProductionService& service, std::string_view run_id,
                                                         std::string_view recipe_id, std::string_view editor_path) {
  auto stored = load_saved_recipe(service, recipe_id);
  if (!stored) return std::unexpected(stored.error());
  // Parsed again because load_saved_recipe returns the stored document, not the recipe it read
  // from it.
  auto recipe = recipe_from_value(stored->recipe);
  if (!recipe) return std::unexpected(production_store_failed_json(recipe.error()));

  auto editor = service.port().verify_editor(editor_path);
  if (!editor) return std::unexpected(editor.error());
  // Compared as exact text and before create_line, so a wrong editor leaves no line behind.
  if (editor->version != recipe->editor_version) {
    return std::unexpected(production_error("recipe_editor_mismatch", "This Recipe was made with Unity " +
                                                                          recipe->editor_version +
                                                                          ". Select that exact Editor to reproduce it."));
  }
  auto resolved = service.port().resolve_recipe_materials(recipe->materials);
  if (!resolved) return std::unexpected(resolved.error());
  std::map<std::string, std::string> resolved_ids;
  for (const auto& [material_id, source] : *resolved) resolved_ids[material_id] = source.source_id;
  // Refuses when a material has no resolved source. The at() lookups below rely on that and would
  // throw for a missing id, so this must stay ahead of them.
  auto selection = check_recipe_materials(*recipe, resolved_ids);
  if (!selection) return std::unexpected(selection.error());

  std::vector<SourceChoice> choices;
  for (const RecipeMaterial& material : recipe->materials) {
    choices.push_back(SourceChoice{resolved_ids.at(material.id), recipe_material_role(*recipe, material.id)});
  }
  if (auto created = create_line(service, run_id, choices, editor_path); !created) {
    return std::unexpected(created.error());
  }

  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  // Keyed by the local source id rather than the material id, giving for example "src-a" mapped to
  // the hash of the recipe's first material.
  line->recipe_source_hashes.clear();
  for (const RecipeMaterial& material : recipe->materials) {
    line->recipe_source_hashes[resolved_ids.at(material.id)] = material.sha256;
  }
  line->recipe_id = std::string(recipe_id);
  line->package_pins = recipe->packages;
  line->selection = std::move(*selection);
  line->recipe_adjustments = recipe->adjustments;
  return save_line(service, *line);
}

}  // namespace qor::orchestrator

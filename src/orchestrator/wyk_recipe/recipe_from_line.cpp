/*
 * Builds a recipe from what an inspection observed in an assembled line, not from what was asked
 * for. The observed selection is read first; it names the avatar prefab, which must lead back to
 * one input of the line, and the outfits, whose sources are looked up by id. Materials, avatar and
 * outfits then refer to each other through ids made from content hashes. Each step returns its
 * error at once, so the order of the steps decides which error a line with several problems gives.
 * The finished recipe goes through validate_recipe before it is returned.
 */
#include "orchestrator/wyk_recipe/recipe_from_line.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_recipe/recipe_validation.h"
#include "support/text.h"

namespace qor::orchestrator {

namespace {

using support::json::member_of;

std::unexpected<AppErrorV1> line_recipe_error(std::string_view code, std::string_view sentence) {
  return std::unexpected(production_error(code, std::string(sentence)));
}

// result.facts.usedSourceIds when it is an array of texts; none otherwise.
std::optional<std::set<std::string>> used_source_ids(const codec::Value& facts) {
  const codec::Value* used = member_of(facts, "usedSourceIds");
  if (used == nullptr || !used->is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& id : *used) {
    // One entry that is no text discards the whole list. The caller then keeps every source, where
    // a partly read list could drop one that the avatar uses.
    if (!id.is_string()) return std::nullopt;
    ids.insert(id.get<std::string>());
  }
  return ids;
}

std::string material_id_of(const PreparedSource& source) {
  // The prefix is dropped first, so a hash stored with or without "sha256:" gives the same id.
  return "m-" + std::string(strip_sha256_prefix(source.sha256));
}

// The file name after the last "/" or "\".
std::string package_name_of(std::string_view name) {
  // Both separators are searched whatever the platform: "Wear\Coat.unitypackage" becomes
  // "Coat.unitypackage", and a name without a separator is kept whole.
  const std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace

std::expected<ProductionRecipe, AppErrorV1> build_recipe_from_line(const ProductionRun& line,
                                                                   std::string_view recipe_id,
                                                                   std::string_view title,
                                                                   std::optional<RecipeAdjustments> adjustments) {
  const codec::Value* facts = member_of(line.result, "facts");
  const codec::Value* observed = facts == nullptr ? nullptr : member_of(*facts, "observedSelection");
  std::optional<AssemblySelection> selection;
  if (observed != nullptr) {
    // A selection that does not decode leaves `selection` empty, and so ends in the same error as
    // a missing one.
    if (auto read = codec::decode<AssemblySelection>(*observed)) selection = std::move(*read);
  }
  if (!selection) {
    return line_recipe_error("recipe_scene_unverified",
                             "Reinspect a successfully assembled Avatar before saving a Recipe.");
  }

  // Keys and pointers refer into `line.sources`, so the map is valid only while `line` is
  // unchanged. If two sources share an id, the first one is found.
  std::map<std::string_view, const PreparedSource*> sources;
  for (const PreparedSource& source : line.sources) sources.try_emplace(source.source_id, &source);
  const PreparedSource* avatar_input = nullptr;
  std::size_t candidates = 0;
  for (const PrefabCandidate& prefab : line.prefabs) {
    if (!prefab.is_avatar || prefab.path != selection->avatar_prefab) continue;
    auto source = sources.find(prefab.source_id);
    if (source == sources.end()) continue;
    // Counts prefabs, not sources: two matching avatar prefabs are ambiguous even if they come
    // from one source or from copies of one package.
    ++candidates;
    avatar_input = source->second;
  }
  if (candidates != 1) return line_recipe_error("recipe_invalid", "The Avatar input is ambiguous.");

  // `facts` cannot be null here, since a selection could only be read through it.
  const std::optional<std::set<std::string>> used = used_source_ids(*facts);
  std::map<std::string, RecipeMaterial> materials;  // by id: first source of a hash wins, listed in id order
  for (const PreparedSource& source : line.sources) {
    // The avatar's source and those of the observed outfits are kept even when the used list
    // leaves them out, because the recipe refers to their materials below.
    const bool kept = !used || &source == avatar_input || used->contains(source.source_id) ||
                      std::ranges::any_of(selection->outfits,
                                          [&](const OutfitSelection& o) { return o.source_id == source.source_id; });
    if (!kept) continue;
    std::string id = material_id_of(source);
    materials.try_emplace(id, RecipeMaterial{id, package_name_of(source.name),
                                             std::string(strip_sha256_prefix(source.sha256))});
  }

  std::vector<RecipeOutfit> outfits;
  for (const OutfitSelection& outfit : selection->outfits) {
    auto source = sources.find(outfit.source_id);
    if (source == sources.end()) {
      return line_recipe_error("recipe_invalid", "An observed outfit has no retained input.");
    }
    // This id is among the materials: the loop above kept the outfit's source, and a source merged
    // into an earlier one with the same hash shares its id.
    outfits.push_back({material_id_of(*source->second), outfit.prefab_path, outfit.mode, outfit.bone,
                       outfit.toggle_name, outfit.active});
  }

  ProductionRecipe recipe;
  recipe.format_version = "0.4";
  recipe.recipe_id = std::string(recipe_id);
  recipe.title = std::string(support::trim_white_space(title));
  recipe.editor_version = line.editor.version;
  for (auto& [id, material] : materials) recipe.materials.push_back(std::move(material));
  // `avatar_input` is set, because exactly one candidate was counted above.
  recipe.avatar = {material_id_of(*avatar_input), selection->avatar_prefab};
  recipe.outfits = std::move(outfits);
  recipe.adjustments = std::move(adjustments);

  // Read from the result itself, beside `facts` and not inside it.
  const codec::Value* versions = member_of(line.result, "packageVersions");
  // A missing member is turned into a decode error, so that one check covers both a missing and an
  // unreadable version list.
  auto packages = versions == nullptr ? std::expected<std::map<std::string, std::string>, codec::CodecError>(
                                            std::unexpect, codec::CodecError{"missing"})
                                      : codec::decode<std::map<std::string, std::string>>(*versions);
  if (!packages) return line_recipe_error("recipe_invalid", "No observed dependency versions.");
  recipe.packages = std::move(*packages);

  // Runs last because it needs the complete recipe. Hashes, titles and outfit lists are carried
  // over unjudged until here.
  if (auto valid = validate_recipe(recipe); !valid) return std::unexpected(valid.error());
  return recipe;
}

}  // namespace qor::orchestrator

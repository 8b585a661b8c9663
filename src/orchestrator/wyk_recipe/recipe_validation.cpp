/*
 * Checks a recipe in a fixed order and, once it passes, turns it into the selection to assemble.
 * Small text and path predicates feed one checker per section of the recipe, and validate_recipe
 * runs those and reports the first failure. The order matters: the header check bounds the
 * material and outfit counts before later checks walk those lists, and check_recipe_materials
 * relies on validated references for its lookups. Nothing here changes the recipe or keeps state
 * between calls.
 */
#include "orchestrator/wyk_recipe/recipe_validation.h"

#include <algorithm>
#include <set>

#include "orchestrator/production_docs/known_package_ids.h"
#include "orchestrator/production_docs/lighting_value.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Not blank, at most `limit` characters, no control character.
bool passes_bounded_text(std::string_view text, std::size_t limit) {
  // The limit counts characters, not bytes, so 120 two-byte letters fit a limit of 120. Empty text
  // fails through the trim.
  return !support::trim_white_space(text).empty() && support::count_scalar_values(text) <= limit &&
         !has_control_character(text);
}

// No empty, "." or ".." segment between slashes.
bool has_plain_segments(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // In "Assets//Base.prefab" the second pass starts on a slash and yields an empty segment. A
    // leading or trailing slash fails the same way.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// An asset path under Assets/ with the given lowercase suffix, at most 2,048
// bytes, no NUL, ":" or "\", and plain segments.
bool is_bounded_asset_path(std::string_view path, std::string_view suffix) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // Prefix and suffix compare case-sensitively, so ".PREFAB" fails, while "Assets/../Base.prefab"
  // passes both and is stopped only by the segment check.
  return path.size() <= 2048 && path.starts_with("Assets/") && path.ends_with(suffix) &&
         path.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos && has_plain_segments(path);
}

bool is_recipe_id(std::string_view id) {
  return !id.empty() && id.size() <= 100 && std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool header_is_valid(const ProductionRecipe& recipe) {
  // Versions compare as text, so "0.40" is not "0.4". The list sizes are checked here too, which
  // is why 65 materials or no outfits are reported as a header fault.
  return recipe.format_version == "0.4" && is_recipe_id(recipe.recipe_id) && passes_bounded_text(recipe.title, 120) &&
         (recipe.editor_version == "2022.3.22f1" || recipe.editor_version == "2022.3.22f1c1") &&
         !recipe.materials.empty() && recipe.materials.size() <= 64 && !recipe.outfits.empty() &&
         recipe.outfits.size() <= 64;
}

bool materials_are_valid(const ProductionRecipe& recipe) {
  // Holds views into the recipe's own strings, which outlive this call.
  std::set<std::string_view> seen;
  for (const RecipeMaterial& material : recipe.materials) {
    if (!is_lower_hex_sha256(material.sha256) || material.id != "m-" + material.sha256) return false;
    // The id is already known to be "m-" plus the hash, so a repeated id also means a repeated
    // hash.
    if (!seen.insert(material.id).second) return false;
    const std::string_view name = material.package_name;
    constexpr std::string_view suffix = ".unitypackage";
    // The size comparison must come before the substr: for a name shorter than the 13-character
    // suffix, the subtraction would wrap around. Unlike asset paths, the suffix here may be in
    // either case.
    if (!passes_bounded_text(name, 240) || name.size() < suffix.size() ||
        !support::equals_ignore_ascii_case(name.substr(name.size() - suffix.size()), suffix) ||
        name.find_first_of("/\\:") != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool names_a_material(const ProductionRecipe& recipe, std::string_view material_id) {
  return std::ranges::any_of(recipe.materials, [&](const RecipeMaterial& m) { return m.id == material_id; });
}

bool outfits_are_valid(const ProductionRecipe& recipe) {
  std::set<std::string_view> seen;
  for (const RecipeOutfit& outfit : recipe.outfits) {
    // Outfits are compared only with each other, so each material can supply at most one outfit.
    // The id is recorded only after it is found among the materials.
    if (!names_a_material(recipe, outfit.material_id) || !seen.insert(outfit.material_id).second) return false;
    if (!is_bounded_asset_path(outfit.prefab_path, ".prefab")) return false;
    // The bone is bounded in bytes, the toggle name in characters.
    if (outfit.bone.size() > 80 || has_control_character(outfit.bone)) return false;
    if (support::count_scalar_values(outfit.toggle_name) > 80 || has_control_character(outfit.toggle_name)) {
      return false;
    }
    // Only this mode needs a bone; in other modes it may be empty or set, within the limits above.
    if (outfit.mode == BindingMode::attach_to_bone && outfit.bone.empty()) return false;
  }
  return true;
}

bool is_package_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && id.find('.') != std::string_view::npos &&
         std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_package_version(std::string_view version) {
  return !version.empty() && version.size() <= 80 &&
         std::ranges::all_of(version, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; });
}

bool packages_are_valid(const ProductionRecipe& recipe) {
  const auto& packages = recipe.packages;
  if (packages.size() > 64) return false;
  // Keys match byte for byte, so "COM.vrchat.avatars" does not stand in for the required id.
  if (!packages.contains(std::string(AVATARS_SDK_PACKAGE_ID)) ||
      !packages.contains(std::string(MODULAR_AVATAR_PACKAGE_ID))) {
    return false;
  }
  return std::ranges::all_of(packages, [](const auto& entry) {
    return is_package_id(entry.first) && is_package_version(entry.second);
  });
}

bool lighting_is_valid(const RecipeAdjustments& adjustments) {
  return std::ranges::all_of(adjustments.lighting, [](const MaterialLighting& entry) {
    return is_bounded_asset_path(entry.material, ".mat") && is_valid_lighting_value(entry.min) &&
           is_valid_lighting_value(entry.max);
  });
}

// An empty path names the garment root; "." and ".." are plain names here.
bool is_fit_object_path(std::string_view path) {
  if (support::count_scalar_values(path) > 512) return false;
  if (path.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // The first test catches a leading or doubled slash, the second a trailing one: after "a/"
    // `start` is 2, equal to the size.
    if (slash == start || (slash == std::string_view::npos && start == path.size())) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool fits_are_valid(const RecipeAdjustments& adjustments) {
  if (adjustments.fits.size() > 64) return false;
  return std::ranges::all_of(adjustments.fits, [](const RecipeFit& fit) {
    // Only the form of the material id is checked, so a fit may name a material that the recipe
    // does not list.
    return fit.objects.size() <= 2048 && is_material_id(fit.material_id) &&
           std::ranges::all_of(fit.objects, [](const FitObject& object) { return is_fit_object_path(object.path); });
  });
}

std::unexpected<AppErrorV1> recipe_invalid(std::string_view sentence) {
  return std::unexpected(production_error("recipe_invalid", std::string(sentence)));
}

}  // namespace

bool has_invalid_sdk_fix_name(const std::vector<std::string>& fixes) {
  return std::ranges::any_of(fixes, [](const std::string& fix) {
    // Control characters other than NUL are accepted here, unlike in titles. The number of fixes
    // is left to validate_recipe.
    return fix.empty() || support::count_scalar_values(fix) > 600 || fix.find('\0') != std::string::npos;
  });
}

bool is_lower_hex_sha256(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, is_lower_hex_digit);
}

bool is_material_id(std::string_view text) {
  return text.size() == 66 && text.starts_with("m-") && is_lower_hex_sha256(text.substr(2));
}

std::expected<void, AppErrorV1> validate_recipe(const ProductionRecipe& recipe) {
  if (!header_is_valid(recipe)) return recipe_invalid(RECIPE_HEADER_INVALID);
  if (!materials_are_valid(recipe)) return recipe_invalid(RECIPE_MATERIALS_INVALID);
  if (!names_a_material(recipe, recipe.avatar.material_id) || !is_bounded_asset_path(recipe.avatar.prefab_path, ".prefab")) {
    return recipe_invalid(RECIPE_AVATAR_INVALID);
  }
  if (!outfits_are_valid(recipe)) return recipe_invalid(RECIPE_OUTFITS_INVALID);
  if (!packages_are_valid(recipe)) return recipe_invalid(RECIPE_PACKAGES_INVALID);
  // Must stay ahead of the dereference below; a recipe without adjustments is complete at this
  // point.
  if (!recipe.adjustments) return {};
  const RecipeAdjustments& adjustments = *recipe.adjustments;
  // Counts come first, so an oversized list is reported as such even when its entries are
  // malformed too.
  if (adjustments.lighting.size() > 512 || adjustments.sdk_fixes.size() > 16) {
    return recipe_invalid(RECIPE_ADJUSTMENTS_TOO_MANY);
  }
  if (!lighting_is_valid(adjustments)) return recipe_invalid(RECIPE_LIGHTING_INVALID);
  if (has_invalid_sdk_fix_name(adjustments.sdk_fixes)) return recipe_invalid(RECIPE_SDK_FIXES_INVALID);
  if (!fits_are_valid(adjustments)) return recipe_invalid(RECIPE_FITS_INVALID);
  return {};
}

std::expected<AssemblySelection, AppErrorV1> check_recipe_materials(
    const ProductionRecipe& recipe, const std::map<std::string, std::string>& resolved) {
  if (auto valid = validate_recipe(recipe); !valid) return std::unexpected(valid.error());
  // Every listed material must be resolved, including one that no outfit or avatar uses. Extra
  // keys in `resolved` are ignored.
  for (const RecipeMaterial& material : recipe.materials) {
    if (!resolved.contains(material.id)) {
      return std::unexpected(production_error("recipe_material_missing",
                                              "Supply the missing Recipe materials before preparing a project."));
    }
  }
  AssemblySelection selection{recipe.avatar.prefab_path, {}};
  for (const RecipeOutfit& outfit : recipe.outfits) {
    std::string toggle = support::trim_white_space(outfit.toggle_name).empty() ? std::string() : outfit.toggle_name;
    // at() finds its key here: validation tied each outfit to a listed material, and the loop
    // above found every listed material in `resolved`.
    selection.outfits.push_back({resolved.at(outfit.material_id), outfit.prefab_path, outfit.mode, outfit.bone,
                                 std::move(toggle), outfit.active});
  }
  return selection;
}

}  // namespace qor::orchestrator

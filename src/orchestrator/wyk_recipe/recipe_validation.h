#pragma once
// Whether a recipe is one this system will save, share, prepare or apply,
// and the selection a valid recipe assembles once its materials are found
// in the library. Readers check a recipe's form only; every consumer runs
// validate_recipe before relying on one. Pure; any thread.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/task_contract.h"

namespace qor::orchestrator {

// The first failing check's sentence, as validate_recipe reports it.
inline constexpr std::string_view RECIPE_HEADER_INVALID = "Unsupported or malformed Recipe header.";
inline constexpr std::string_view RECIPE_MATERIALS_INVALID =
    "Recipe material references must identify bounded original packages.";
inline constexpr std::string_view RECIPE_AVATAR_INVALID = "Invalid Avatar reference.";
inline constexpr std::string_view RECIPE_OUTFITS_INVALID = "Invalid or ambiguous outfit declaration.";
inline constexpr std::string_view RECIPE_PACKAGES_INVALID =
    "Recipe dependencies require exact observed package versions.";
inline constexpr std::string_view RECIPE_ADJUSTMENTS_TOO_MANY = "Recipe adjustments exceed their bounds.";
inline constexpr std::string_view RECIPE_LIGHTING_INVALID =
    "Recipe lighting adjustments name bounded material paths and serialized values.";
inline constexpr std::string_view RECIPE_SDK_FIXES_INVALID = "Recipe SDK fixes name the SDK's exact words.";
inline constexpr std::string_view RECIPE_FITS_INVALID =
    "Recipe fits name materials by content hash with bounded object paths.";

// True when any SDK fix name is empty, longer than 600 characters or holds
// a NUL character.
bool has_invalid_sdk_fix_name(const std::vector<std::string>& fixes);

// True for 64 lowercase hexadecimal digits.
bool is_lower_hex_sha256(std::string_view text);

// True for "m-" followed by 64 lowercase hexadecimal digits.
bool is_material_id(std::string_view text);

// Success, or recipe_invalid whose detail is the sentence of the first
// failing check: header, materials, avatar, outfits, dependency pins,
// adjustment bounds, lighting, SDK fixes, fits, in that order. A recipe
// without adjustments passes the last four.
std::expected<void, AppErrorV1> validate_recipe(const ProductionRecipe& recipe);

// validate_recipe, then every material id must be a key of `resolved`
// (material id -> the line source providing it), else
// recipe_material_missing. Returns the selection to assemble: the avatar's
// prefab path and one outfit per recipe outfit, in order, its source from
// `resolved` and its toggle name emptied when it is only white space.
std::expected<AssemblySelection, AppErrorV1> check_recipe_materials(
    const ProductionRecipe& recipe, const std::map<std::string, std::string>& resolved);

}  // namespace qor::orchestrator

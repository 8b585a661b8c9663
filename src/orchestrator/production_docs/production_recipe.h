#pragma once
// The production recipe: the reproducible description of an assembled
// avatar (its original packages by content hash, the avatar prefab, the
// outfits and how they are bound, the exact package versions and the
// recorded adjustments). Every recipe record refuses unknown keys. Whether a
// recipe is valid is decided after reading by the recipe's validation.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/recipe_document.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// One original package a recipe needs.
struct RecipeMaterial {
  std::string id;  // "m-" and the sha256 in recipes this system writes
  std::string package_name;
  std::string sha256;
  bool operator==(const RecipeMaterial&) const = default;
};

// A prefab inside a recipe material; the recipe's avatar.
struct RecipePrefab {
  std::string material_id;
  std::string prefab_path;
  bool operator==(const RecipePrefab&) const = default;
};

// One outfit and how it is bound and switched. `bone` and `toggleName` are
// plain texts (empty when unused), never absent.
struct RecipeOutfit {
  std::string material_id;
  std::string prefab_path;
  BindingMode mode = BindingMode::merge_armature;
  std::string bone;
  std::string toggle_name;
  bool active = false;
  bool operator==(const RecipeOutfit&) const = default;
};

// The recipe. `adjustments` absent and null both read as none, and none is
// left out on writing; adjustments whose lists are all empty are still
// written (a recipe digest tells the two apart). The array form holds 8 or
// 9 values.
struct ProductionRecipe {
  std::string format_version;  // "0.4" in recipes this system writes
  std::string recipe_id;
  std::string title;
  std::string editor_version;
  std::vector<RecipeMaterial> materials;
  RecipePrefab avatar;
  std::vector<RecipeOutfit> outfits;
  std::map<std::string, std::string> packages;  // package id -> exact version, in byte order
  std::optional<RecipeAdjustments> adjustments;
  bool operator==(const ProductionRecipe&) const = default;
};

// The recipe as a JSON object value, the form the recipe store keeps.
codec::Value recipe_to_value(const ProductionRecipe& recipe);

// The recipe as text indented by two spaces, no final newline.
std::string write_production_recipe(const ProductionRecipe& recipe);

// Reads a recipe from one whole JSON text; messages end with the position.
std::expected<ProductionRecipe, codec::CodecError> read_production_recipe(std::string_view text);

// Reads a recipe from a JSON value already held (a stored document's
// `recipe`); messages carry no position.
std::expected<ProductionRecipe, codec::CodecError> recipe_from_value(const codec::Value& value);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::RecipeMaterial> {
  using T = qor::orchestrator::RecipeMaterial;
  static constexpr std::string_view name = "RecipeMaterial";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("id", &T::id), required("packageName", &T::package_name),
                                            required("sha256", &T::sha256));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipePrefab> {
  using T = qor::orchestrator::RecipePrefab;
  static constexpr std::string_view name = "RecipePrefab";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("materialId", &T::material_id), required("prefabPath", &T::prefab_path));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipeOutfit> {
  using T = qor::orchestrator::RecipeOutfit;
  static constexpr std::string_view name = "RecipeOutfit";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("materialId", &T::material_id), required("prefabPath", &T::prefab_path), required("mode", &T::mode),
        required("bone", &T::bone), required("toggleName", &T::toggle_name), required("active", &T::active));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::ProductionRecipe> {
  using T = qor::orchestrator::ProductionRecipe;
  static constexpr std::string_view name = "ProductionRecipe";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("formatVersion", &T::format_version), required("recipeId", &T::recipe_id),
        required("title", &T::title), required("editorVersion", &T::editor_version),
        required("materials", &T::materials), required("avatar", &T::avatar), required("outfits", &T::outfits),
        required("packages", &T::packages), defaulted("adjustments", &T::adjustments, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

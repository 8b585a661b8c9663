#pragma once
// The documents that carry recipes between users and across time: the
// payload of a recipe share text, the origin file of a stored recipe and the
// envelope of the revisioned document store. Every key is required and
// always written; the maps are held and written in key byte order, and a
// key repeated inside one of them keeps its last value.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_recipe.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// The decoded payload of a share text. Unknown keys are refused.
struct SharedRecipe {
  std::string format_version;  // the share decoder accepts only "0.4"
  ProductionRecipe recipe;
  std::map<std::string, std::string> sources;  // material id -> marketplace product number
  bool operator==(const SharedRecipe&) const = default;
};

// Where a stored recipe came from. Unknown keys are refused.
struct RecipeOrigin {
  std::string recipe_digest;                               // "sha256:…"
  std::map<std::string, std::vector<std::string>> inputs;  // material id -> line source ids
  bool references_observed = false;
  std::map<std::string, std::string> received_sources;  // `sources` of an imported share
  bool operator==(const RecipeOrigin&) const = default;
};

// One material of a share plan: the marketplace items of the library that
// hold its package, and the item proposed for it.
struct RecipeShareMaterial {
  std::string material_id;
  std::string package_name;
  std::vector<std::string> candidates;             // item numbers, byte order, no repeats
  std::optional<std::string> selected_product_id;  // written as null when none
  bool operator==(const RecipeShareMaterial&) const = default;
};

// What the user reviews before exporting a saved recipe.
struct RecipeSharePlan {
  std::string recipe_id;
  std::uint64_t revision = 0;  // of the stored document
  std::string title;
  std::vector<RecipeShareMaterial> materials;  // one per recipe material, in recipe order
  std::string plan_digest;                     // 64 lowercase hexadecimal digits
  bool operator==(const RecipeSharePlan&) const = default;
};

// An exported recipe: the share text, the same payload as file text, and
// the payload itself.
struct RecipeShareExport {
  std::string share_code;
  std::string file_text;
  SharedRecipe document;
  bool operator==(const RecipeShareExport&) const = default;
};

// {formatVersion, recipe, sources}, {recipeId, revision, title, materials,
// planDigest} and {shareCode, fileText, document} as JSON values.
codec::Value serialize_shared_recipe(const SharedRecipe& shared);
codec::Value serialize_recipe_share_plan(const RecipeSharePlan& plan);
codec::Value serialize_recipe_share_export(const RecipeShareExport& share_export);

// One document of the revisioned store. Unknown keys are skipped; `recipe`
// is any JSON value (null included), kept as parsed.
struct StoredRecipeDocument {
  codec::Value recipe;
  std::uint64_t revision = 0;
  std::string updated_at;
  bool operator==(const StoredRecipeDocument&) const = default;
};

// Compact text of a share payload, the bytes a share text encodes.
std::string write_shared_recipe(const SharedRecipe& shared);
// Reads a share payload from its decoded bytes; the version is not checked.
std::expected<SharedRecipe, codec::CodecError> read_shared_recipe(std::string_view bytes);

// An origin file's text: two-space indent, no final newline.
std::string write_recipe_origin(const RecipeOrigin& origin);
std::expected<RecipeOrigin, codec::CodecError> read_recipe_origin(std::string_view text);

// A store file's text: two-space indent, no final newline.
std::string write_stored_recipe_document(const StoredRecipeDocument& document);
std::expected<StoredRecipeDocument, codec::CodecError> read_stored_recipe_document(std::string_view text);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::SharedRecipe> {
  using T = qor::orchestrator::SharedRecipe;
  static constexpr std::string_view name = "SharedRecipe";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("formatVersion", &T::format_version),
                                            required("recipe", &T::recipe), required("sources", &T::sources));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipeShareMaterial> {
  using T = qor::orchestrator::RecipeShareMaterial;
  static constexpr std::string_view name = "RecipeShareMaterial";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("materialId", &T::material_id),
                                            required("packageName", &T::package_name),
                                            required("candidates", &T::candidates),
                                            optional("selectedProductId", &T::selected_product_id));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipeSharePlan> {
  using T = qor::orchestrator::RecipeSharePlan;
  static constexpr std::string_view name = "RecipeSharePlan";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("recipeId", &T::recipe_id), required("revision", &T::revision, u64),
                                            required("title", &T::title), required("materials", &T::materials),
                                            required("planDigest", &T::plan_digest));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipeShareExport> {
  using T = qor::orchestrator::RecipeShareExport;
  static constexpr std::string_view name = "RecipeShareExport";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("shareCode", &T::share_code), required("fileText", &T::file_text),
                                            required("document", &T::document));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipeOrigin> {
  using T = qor::orchestrator::RecipeOrigin;
  static constexpr std::string_view name = "RecipeOrigin";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("recipeDigest", &T::recipe_digest), required("inputs", &T::inputs),
                                            required("referencesObserved", &T::references_observed),
                                            required("receivedSources", &T::received_sources));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::StoredRecipeDocument> {
  using T = qor::orchestrator::StoredRecipeDocument;
  static constexpr std::string_view name = "StoredRecipeDocument";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("recipe", &T::recipe), required("revision", &T::revision, u64),
                                            required("updatedAt", &T::updated_at));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

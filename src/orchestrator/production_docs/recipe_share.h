#pragma once
// The documents that carry recipes between users and across time: the
// payload of a recipe share text, the origin file of a stored recipe and the
// envelope of the revisioned document store. Every key is required and
// always written; the maps are held and written in key byte order, and a
// key repeated inside one of them keeps its last value.

#include <cstdint>
#include <expected>
#include <map>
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

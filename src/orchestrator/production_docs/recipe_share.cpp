/*
 * Converts the recipe documents to text or JSON values and back by handing them to the codec,
 * which works from the Record specialisations in the header. Share payloads are written compact;
 * origin and store files are written pretty.
 */
#include "orchestrator/production_docs/recipe_share.h"

#include "support/json/json.h"

namespace qor::orchestrator {

std::string write_shared_recipe(const SharedRecipe& shared) { return codec::encode_text(shared); }

std::expected<SharedRecipe, codec::CodecError> read_shared_recipe(std::string_view bytes) {
  return codec::decode_text<SharedRecipe>(bytes);
}

codec::Value serialize_shared_recipe(const SharedRecipe& shared) { return codec::encode(shared); }

codec::Value serialize_recipe_share_plan(const RecipeSharePlan& plan) { return codec::encode(plan); }

codec::Value serialize_recipe_share_export(const RecipeShareExport& share_export) {
  return codec::encode(share_export);
}

std::string write_recipe_origin(const RecipeOrigin& origin) {
  return support::json::write_pretty(codec::encode(origin));
}

std::expected<RecipeOrigin, codec::CodecError> read_recipe_origin(std::string_view text) {
  return codec::decode_text<RecipeOrigin>(text);
}

// Members are written in the order the Record lists them, so a file read with its keys in another
// order comes back as recipe, revision, updatedAt.
std::string write_stored_recipe_document(const StoredRecipeDocument& document) {
  return support::json::write_pretty(codec::encode(document));
}

std::expected<StoredRecipeDocument, codec::CodecError> read_stored_recipe_document(std::string_view text) {
  return codec::decode_text<StoredRecipeDocument>(text);
}

}  // namespace qor::orchestrator

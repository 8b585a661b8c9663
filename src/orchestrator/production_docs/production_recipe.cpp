/*
 * Forwards the recipe struct to and from the codec, whose record members for the recipe types
 * drive both directions; the text writer first builds a JSON value, which the pretty writer then
 * lays out.
 */
#include "orchestrator/production_docs/production_recipe.h"

#include "support/json/json.h"

namespace qor::orchestrator {

codec::Value recipe_to_value(const ProductionRecipe& recipe) { return codec::encode(recipe); }

std::string write_production_recipe(const ProductionRecipe& recipe) {
  return support::json::write_pretty(codec::encode(recipe));
}

std::expected<ProductionRecipe, codec::CodecError> read_production_recipe(std::string_view text) {
  return codec::decode_text<ProductionRecipe>(text);
}

std::expected<ProductionRecipe, codec::CodecError> recipe_from_value(const codec::Value& value) {
  return codec::decode<ProductionRecipe>(value);
}

}  // namespace qor::orchestrator

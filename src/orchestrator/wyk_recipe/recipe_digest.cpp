/*
 * Writes recipes and JSON values as canonical text and hashes that text. Both recipe types are
 * first turned into a JSON value, and the shared recipe's digest is taken from the same text that
 * canonical_shared_recipe_json returns, so text and digest cannot drift apart.
 */
#include "orchestrator/wyk_recipe/recipe_digest.h"

#include "support/digest.h"

namespace qor::orchestrator {

AppErrorV1 recipe_serialize_failed_error(std::string_view reason) {
  return app_error_with_param(app_error_new("qor.recipe.serialize_failed", ErrorCategory::internal,
                                            "errors.recipe.serializeFailed", "corr-recipe-digest"),
                              "reason", ParamValue{std::string(reason)});
}

std::expected<std::string, AppErrorV1> json_value_digest(const support::json::Value& value) {
  return support::sha256_prefixed(support::json::write_canonical(value));
}

std::expected<std::string, AppErrorV1> recipe_digest(const ProductionRecipe& recipe) {
  return json_value_digest(recipe_to_value(recipe));
}

std::expected<std::string, AppErrorV1> canonical_shared_recipe_json(const SharedRecipe& shared) {
  return support::json::write_canonical(codec::encode(shared));
}

std::expected<std::string, AppErrorV1> shared_recipe_digest(const SharedRecipe& shared) {
  auto canonical = canonical_shared_recipe_json(shared);
  // Passes the writer's error on unchanged, so a failed text is never hashed.
  if (!canonical) return std::unexpected(canonical.error());
  return support::sha256_prefixed(*canonical);
}

}  // namespace qor::orchestrator

#pragma once
// Recipe digests: "sha256:" and the 64 lowercase hexadecimal digits of the
// SHA-256 of a value's canonical JSON text (support::json::write_canonical:
// members sorted by key bytes at every depth, no whitespace). Two recipes
// holding the same values have one digest however their maps were built.
// The canonical text of a shared recipe is also the body of its share text.
//
// Not to be confused with support::json::digest_json_value, which hashes the
// compact text in stored member order.
//
// Every operation here returns its result or qor.recipe.serialize_failed
// (category internal, "errors.recipe.serializeFailed", correlation
// "corr-recipe-digest", parameter `reason`); the writers this system uses
// cannot fail on its records, so callers see that error only if a writer
// ever can. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/task_contract.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// The serialize-failed error carrying the writer's text as `reason`.
AppErrorV1 recipe_serialize_failed_error(std::string_view reason);

// Digest of the canonical text of `value` itself.
std::expected<std::string, AppErrorV1> json_value_digest(const support::json::Value& value);

// Digest of the recipe's JSON value as its writer gives it (a recipe
// without adjustments has no `adjustments` key).
std::expected<std::string, AppErrorV1> recipe_digest(const ProductionRecipe& recipe);

// The canonical text of the shared recipe's JSON value.
std::expected<std::string, AppErrorV1> canonical_shared_recipe_json(const SharedRecipe& shared);

// Digest of canonical_shared_recipe_json.
std::expected<std::string, AppErrorV1> shared_recipe_digest(const SharedRecipe& shared);

}  // namespace qor::orchestrator

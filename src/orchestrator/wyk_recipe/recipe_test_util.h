#pragma once
// A small valid recipe and its shared form for the recipe tests: two
// materials (the avatar's and one outfit's), one outfit, the two pinned
// packages and adjustments with one lighting entry, one SDK fix and one fit.

#include <expected>
#include <string>

#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/task_contract.h"

namespace qor::orchestrator::testing {

// A production error as "<short code> <detail>" (the code without
// "qor.wyk_production."), e.g. "recipe_invalid Invalid Avatar reference.".
std::string verdict_of(const AppErrorV1& error);

// "ok", or verdict_of the error.
template <class T>
std::string verdict(const std::expected<T, AppErrorV1>& r) {
  return r ? std::string("ok") : verdict_of(r.error());
}

// 64 lowercase hexadecimal digits made of `digit`.
std::string hash_of(char digit);

// "Sample-Recipe", materials m-aaa… (Base.unitypackage) and m-bbb…
// (Coat.unitypackage), sources 123 and 456 in the shared form.
ProductionRecipe sample_recipe();
SharedRecipe sample_shared_recipe();

// Adds garment fit objects to the first fit of `shared`'s recipe until its
// canonical JSON text is exactly `bytes` long (at least a few hundred bytes
// more than it was, at most about 260 KiB); the recipe stays valid.
void pad_shared_recipe(SharedRecipe& shared, std::size_t bytes);

}  // namespace qor::orchestrator::testing

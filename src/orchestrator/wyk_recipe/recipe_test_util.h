#pragma once
// A small valid recipe and its shared form for the recipe tests: two
// materials (the avatar's and one outfit's), one outfit, the two pinned
// packages and adjustments with one lighting entry, one SDK fix and one fit.

#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/recipe_share.h"

namespace qor::orchestrator::testing {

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

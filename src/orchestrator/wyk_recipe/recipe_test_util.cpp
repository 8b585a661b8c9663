/*
 * Builds a fixed valid recipe, wraps it in its shared form, and can grow that form to an exact
 * byte size. The ids, hashes, avatar, outfit and fit all derive from hash_of, so their
 * cross-references agree. Errors are flattened into one line of text so that a test can compare a
 * verdict with a single string.
 */
#include "orchestrator/wyk_recipe/recipe_test_util.h"

#include "orchestrator/wyk_recipe/recipe_digest.h"

namespace qor::orchestrator::testing {

std::string verdict_of(const AppErrorV1& error) {
  std::string code = error.code;
  // The prefix is 19 characters long, so "qor.wyk_production.recipe_invalid" becomes
  // "recipe_invalid"; other codes pass through whole.
  if (code.starts_with("qor.wyk_production.")) code.erase(0, 19);
  std::string detail;
  if (error.params) {
    if (auto it = error.params->find("detail"); it != error.params->end()) {
      if (auto* text = std::get_if<std::string>(&it->second)) detail = *text;
    }
  }
  return code + " " + detail;
}

std::string hash_of(char digit) { return std::string(64, digit); }

ProductionRecipe sample_recipe() {
  ProductionRecipe recipe;
  recipe.format_version = "0.4";
  recipe.recipe_id = "Sample-Recipe";
  recipe.title = "Winter look";
  recipe.editor_version = "2022.3.22f1";
  recipe.materials = {{"m-" + hash_of('a'), "Base.unitypackage", hash_of('a')},
                      {"m-" + hash_of('b'), "Coat.unitypackage", hash_of('b')}};
  recipe.avatar = {"m-" + hash_of('a'), "Assets/Base/Base.prefab"};
  recipe.outfits = {{"m-" + hash_of('b'), "Assets/Coat/Coat.prefab", BindingMode::merge_armature, "", "Coat", true}};
  recipe.packages = {{"com.vrchat.avatars", "3.7.0"}, {"nadena.dev.modular-avatar", "1.10.3"}};
  FitObject object{"Sleeve", {0.0, 0.5, 0.0}, {0.0, 0.0, 0.0, 1.0}, {1.0, 1.0, 1.0}};
  recipe.adjustments = RecipeAdjustments{{{"Assets/Coat/Coat.mat", "0.05", "1"}},
                                         {"Fix the PhysBone limits"},
                                         {{"m-" + hash_of('b'), {object}}}};
  return recipe;
}

SharedRecipe sample_shared_recipe() {
  return {"0.4", sample_recipe(), {{"m-" + hash_of('a'), "123"}, {"m-" + hash_of('b'), "456"}}};
}

void pad_shared_recipe(SharedRecipe& shared, std::size_t bytes) {
  auto& objects = shared.recipe.adjustments->fits.at(0).objects;
  // Serializes again on each call, so every use below sees the objects as they stand then.
  auto size = [&] { return canonical_shared_recipe_json(shared).value().size(); };
  // Every further empty object adds the same number of bytes; the last
  // object's path (ASCII, at most 512 characters) takes up the rest.
  objects.push_back(FitObject{});
  const std::size_t one = size();
  objects.push_back(FitObject{});
  const std::size_t each = size() - one;
  const std::size_t rest = bytes - size();
  // Holding back 300 bytes leaves the last path between 300 and 299 + `each` characters: with
  // `each` at 150 and `rest` at 1000, four objects go in and 400 bytes remain.
  if (rest > 300) objects.resize(objects.size() + (rest - 300) / each);
  objects.back().path.assign(bytes - size(), 'p');
}

}  // namespace qor::orchestrator::testing

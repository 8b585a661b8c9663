// Recipe digests: the canonical text's vector, what changes a digest and
// what does not, and the form of the digest text.

#include "orchestrator/wyk_recipe/recipe_digest.h"

#include <gtest/gtest.h>

#include "orchestrator/wyk_recipe/recipe_test_util.h"
#include "support/digest.h"

namespace qor::orchestrator::recipe_digest_test {
namespace {

using support::json::Value;
using testing::sample_recipe;

// `value()` throws on malformed JSON, so a mistyped literal fails the test instead of comparing
// two empty values.
Value parse(std::string_view text) { return support::json::parse(text).value(); }

TEST(RecipeDigest, VectorAndMemberOrder) {
  const Value value = parse(R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(json_value_digest(value).value(),
            "sha256:54a65415ad370228851a1da4b31b6fd42dc58b19a50d35cae759325f7388ce64");
  // Member order inside nested objects does not count here; it does for the
  // stored-order digest, which is a different function.
  const Value reordered = parse(R"({"a":[true,null,"x"],"b":1})");
  // The same two members written as b, a and as a, b: sorting the keys gives both the text
  // {"a":[true,null,"x"],"b":1}, and so one digest.
  EXPECT_EQ(json_value_digest(reordered).value(), json_value_digest(value).value());
  EXPECT_NE(support::json::digest_json_value(reordered), support::json::digest_json_value(value));
  // The object sits two levels down, inside an array, which shows that sorting reaches nested
  // members and not just the top level.
  EXPECT_EQ(json_value_digest(parse(R"([{"y":{"q":1,"p":2}}])")).value(),
            json_value_digest(parse(R"([{"y":{"p":2,"q":1}}])")).value());
}

TEST(RecipeDigest, WhatChangesARecipeDigest) {
  const ProductionRecipe recipe = sample_recipe();
  const std::string digest = recipe_digest(recipe).value();
  // The SHA-256 of the sample's canonical text, worked out apart from this code.
  EXPECT_EQ(digest, "sha256:4ead06d65d0bf2d9be950a2e8c45192a1d26ac1c41b511b08ab280a3618d276a");
  // The stored value with its `packages` members in another order digests alike.
  Value stored = recipe_to_value(recipe);
  // A JSON object keeps its members in the order of insertion, so filling it by hand gives an
  // order that the recipe's own writer does not.
  Value packages = Value::object();
  packages["nadena.dev.modular-avatar"] = "1.10.3";
  packages["com.vrchat.avatars"] = "3.7.0";
  stored["packages"] = packages;
  EXPECT_EQ(json_value_digest(stored).value(), digest);

  ProductionRecipe two_outfits = recipe;
  two_outfits.materials.push_back({"m-" + testing::hash_of('c'), "Hat.unitypackage", testing::hash_of('c')});
  two_outfits.outfits.push_back({"m-" + testing::hash_of('c'), "Assets/Hat.prefab", BindingMode::merge_armature, "", "", true});
  ProductionRecipe swapped = two_outfits;
  // Only the outfits trade places; the materials stay as they are. Outfits are an array, and
  // canonical text sorts object keys but keeps array order, so the digest must change.
  std::swap(swapped.outfits[0], swapped.outfits[1]);
  EXPECT_NE(recipe_digest(two_outfits).value(), recipe_digest(swapped).value());

  // No adjustments and empty adjustments are different recipes: the first has no `adjustments` key
  // at all, the second has one holding two empty lists. Treating them alike would merge their
  // digests.
  ProductionRecipe none = recipe;
  none.adjustments.reset();
  ProductionRecipe empty = recipe;
  empty.adjustments = RecipeAdjustments{};
  EXPECT_NE(recipe_digest(none).value(), recipe_digest(empty).value());
  EXPECT_FALSE(recipe_to_value(none).contains("adjustments"));
  // An empty record still writes `lighting` and `sdkFixes` but leaves out `fits`, which the shared
  // sample below does contain. Writing an empty `fits` would change the digest of such recipes.
  EXPECT_EQ(support::json::write_canonical(recipe_to_value(empty)["adjustments"]), R"({"lighting":[],"sdkFixes":[]})");
}

TEST(RecipeDigest, CanonicalSharedTextEscapesControlsAndKeepsUtf8) {
  SharedRecipe shared = testing::sample_shared_recipe();
  shared.recipe.title = "Line\nbreak \xc3\xa9";
  const std::string text = canonical_shared_recipe_json(shared).value();
  // In the raw literal `\n` is a backslash and the letter n, so the line break must appear
  // escaped, while the two UTF-8 bytes of the accented letter must appear as they are.
  EXPECT_NE(text.find(R"("title":"Line\nbreak )" "\xc3\xa9\""), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"formatVersion":"0.4","recipe":{"adjustments":{"fits":)")) << text;
  // Counts bytes, not characters: the accented letter takes two and the escaped line break two.
  EXPECT_EQ(text.size(), 1481u);
  EXPECT_EQ(shared_recipe_digest(shared).value(),
            "sha256:d373625411a25417af5ea6aa1dd6400aa323db60b5a4dc699680faad55254a7a");
}

TEST(RecipeDigest, SerializeFailedError) {
  const AppErrorV1 error = recipe_serialize_failed_error("bad value");
  EXPECT_EQ(error.code, "qor.recipe.serialize_failed");
  EXPECT_EQ(error.category, ErrorCategory::internal);
  EXPECT_EQ(error.message_key, "errors.recipe.serializeFailed");
  EXPECT_EQ(error.correlation_id, "corr-recipe-digest");
  EXPECT_FALSE(error.recoverable);
  EXPECT_FALSE(error.retryable);
  EXPECT_EQ(std::get<std::string>(error.params->at("reason")), "bad value");
}

}  // namespace
}  // namespace qor::orchestrator::recipe_digest_test

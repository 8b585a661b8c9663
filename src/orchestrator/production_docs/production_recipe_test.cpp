/*
 * Pins down how a recipe is read and written: byte-exact round trips, when `adjustments` is left
 * out, map ordering, the array form and the exact wording of refusals. Short documents are built
 * inline, either by putting a tail behind eight fixed values or as a bare array, while the full
 * recipe comes from a fixture. Refusals are compared through `outcome`, which gives "ok" for a
 * recipe that reads and the error message for one that does not.
 */
#include "orchestrator/production_docs/production_recipe.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/golden_test_util.h"
#include "support/json/json.h"

namespace qor::orchestrator::production_recipe_test {
namespace {

using golden::Case;
using golden::fixture;
using golden::outcome;

// The recipe's eight required values, for building short documents.
constexpr std::string_view kHead =
    R"("formatVersion":"0.4","recipeId":"r","title":"t","editorVersion":"e","materials":[],)"
    R"("avatar":{"materialId":"m","prefabPath":"p"},"outfits":[],"packages":{})";

// The tail must be empty or begin with a comma, because `kHead` ends right after its last value
// without one.
std::string recipe_with(std::string_view tail) { return "{" + std::string(kHead) + std::string(tail) + "}"; }

TEST(ProductionRecipe, GoldenRoundTripKeepsEveryByte) {
  const std::string text = fixture("recipe-full.json");
  auto recipe = read_production_recipe(text);
  ASSERT_TRUE(recipe) << recipe.error().message;
  ASSERT_TRUE(recipe->adjustments);
  EXPECT_EQ(recipe->adjustments->lighting.at(0).min, "0.050");
  EXPECT_EQ(recipe->outfits.at(0).mode, BindingMode::attach_to_bone);
  // Comparing whole texts covers key order, indentation and the absence of a final newline
  // together.
  EXPECT_EQ(write_production_recipe(*recipe), text);
  // The value form the store keeps reads back to the same recipe.
  auto again = recipe_from_value(recipe_to_value(*recipe));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *recipe);
}

// The recipe record decides: adjustments are left out only when there are
// none, so adjustments with empty lists keep their key (a recipe digest tells
// the two apart); `fits` alone is left out when empty.
TEST(ProductionRecipe, AdjustmentsOmissionFollowsTheRecipeRecord) {
  // An absent key and an explicit null must both read as none, and neither may bring the key back
  // on writing.
  for (std::string_view tail : {"", R"(,"adjustments":null)"}) {
    auto recipe = read_production_recipe(recipe_with(tail));
    ASSERT_TRUE(recipe) << recipe.error().message;
    EXPECT_FALSE(recipe->adjustments);
    EXPECT_EQ(codec::encode_text(*recipe).find("adjustments"), std::string::npos);
  }
  // `fits` absent, `fits` empty and the two-value array form are three spellings of the same
  // adjustments. The writer uses the object form and drops the empty `fits`, so all three must
  // come out as the same text.
  for (std::string_view tail :
       {R"(,"adjustments":{"lighting":[],"sdkFixes":[]})", R"(,"adjustments":{"lighting":[],"sdkFixes":[],"fits":[]})",
        R"(,"adjustments":[[],[]])"}) {
    auto recipe = read_production_recipe(recipe_with(tail));
    ASSERT_TRUE(recipe) << recipe.error().message;
    ASSERT_TRUE(recipe->adjustments);
    const std::string written = codec::encode_text(*recipe);
    EXPECT_NE(written.find(R"("adjustments":{"lighting":[],"sdkFixes":[]})"), std::string::npos) << written;
  }
}

TEST(ProductionRecipe, PackagesAreWrittenInKeyOrderAndARepeatKeepsTheLast) {
  // `z.pkg` comes first as "1" and again as "3". A repeated record key such as `title` is refused,
  // but a repeated map key overwrites, so "3" stays.
  auto recipe = read_production_recipe(R"(["0.4","r","t","e",[],["m","p"],[],{"z.pkg":"1","a.pkg":"2","z.pkg":"3"}])");
  ASSERT_TRUE(recipe) << recipe.error().message;
  EXPECT_EQ(recipe->packages, (std::map<std::string, std::string>{{"a.pkg", "2"}, {"z.pkg", "3"}}));
  EXPECT_NE(codec::encode_text(*recipe).find(R"("packages":{"a.pkg":"2","z.pkg":"3"})"), std::string::npos);
}

TEST(ProductionRecipe, ArrayFormTakesEightOrNineValues) {
  // The text stops after `packages`, the eighth value, so `adjustments` takes its default. The
  // outfit inside is in array form too, with all six of its values.
  const std::string eight = R"(["0.4","r","t","e",[],["m","p"],[["m","p","merge_armature","","",false]],{}])";
  auto recipe = read_production_recipe(eight);
  ASSERT_TRUE(recipe) << recipe.error().message;
  EXPECT_FALSE(recipe->adjustments);
  EXPECT_EQ(recipe->outfits.at(0).bone, "");
  EXPECT_EQ(outcome(read_production_recipe(R"(["0.4","r","t","e",[],["m","p"],[],{},null])")), "ok");
  // Seven values end before the required `packages`. The message counts the values found but names
  // the full nine, and column 35 is the closing bracket.
  EXPECT_EQ(outcome(read_production_recipe(R"(["0.4","r","t","e",[],["m","p"],[]])")),
            "invalid length 7, expected struct ProductionRecipe with 9 elements at line 1 column 35");
  // After nine values the reader wants the closing bracket, so the refusal points at the tenth
  // value, which starts at column 44.
  EXPECT_EQ(outcome(read_production_recipe(R"(["0.4","r","t","e",[],["m","p"],[],{},null,1])")),
            "trailing characters at line 1 column 44");
}

TEST(ProductionRecipe, RefusesFaultsAtEveryLevel) {
  // The columns follow the kind of fault. An unknown or repeated key is reported at its closing
  // quote (`"x"` fills columns 24 to 26, giving 26), and a missing key at the closing brace of its
  // object (column 23 for the lone `formatVersion`).
  const Case cases[] = {
      {R"({"formatVersion":"0.4","x":1})",
       "unknown field `x`, expected one of `formatVersion`, `recipeId`, `title`, `editorVersion`, `materials`, "
       "`avatar`, `outfits`, `packages`, `adjustments` at line 1 column 26"},
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {R"({"formatVersion":"0.4"})", "missing field `recipeId` at line 1 column 23"},
      {R"([[],"r"])", "invalid type: sequence, expected a string at line 1 column 1"},
      {"null", "invalid type: null, expected struct ProductionRecipe at line 1 column 4"},
      {R"(["0.4","r","t","e",[{"id":"m","packageName":"n","sha256":"s","size":1}],["m","p"],[],{}])",
       "unknown field `size`, expected one of `id`, `packageName`, `sha256` at line 1 column 67"},
      {R"(["0.4","r","t","e",[],{"materialId":"m","prefabPath":"p","name":"n"},[],{}])",
       "unknown field `name`, expected `materialId` or `prefabPath` at line 1 column 63"},
      {R"(["0.4","r","t","e",[],["m","p"],[{"materialId":"m","prefabPath":"p","mode":"merge_armature","toggleName":"","active":true}],{}])",
       "missing field `bone` at line 1 column 122"},
      {R"(["0.4","r","t","e",[],["m","p"],[{"materialId":"m","prefabPath":"p","mode":"merge_armature","bone":null,"toggleName":"","active":true}],{}])",
       "invalid type: null, expected a string at line 1 column 103"},
      {R"(["0.4","r","t","e",[],["m","p"],[["m","p","MergeArmature","","",true]],{}])",
       "unknown variant `MergeArmature`, expected `merge_armature` or `attach_to_bone` at line 1 column 57"},
      {R"(["0.4","r","t","e",[],["m","p"],[["m","p","merge_armature","","","true"]],{}])",
       "invalid type: string \"true\", expected a boolean at line 1 column 71"},
      {R"(["0.4","r","t","e",[],["m","p"],[],{"a":null}])",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"(["0.4","r","t","e",[],["m","p"],[],{},{"lighting":[],"sdkFixes":[],"note":1}])",
       "unknown field `note`, expected one of `lighting`, `sdkFixes`, `fits` at line 1 column 73"},
      {R"(["0.4","r","t","e",[],["m","p"],[],{},{"lighting":[],"sdkFixes":[],"fits":[{"materialId":"m","objects":[],"x":0}]}])",
       "unknown field `x`, expected `materialId` or `objects` at line 1 column 109"},
      {R"(["0.4","r","t","e",[],["m","p"],[],{},[[]]])",
       "invalid length 1, expected struct RecipeAdjustments with 3 elements at line 1 column 42"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_production_recipe(c.text)), c.expected) << c.text;
  }
}

TEST(ProductionRecipe, ValueFormRefusesLikeTheTextFormWithoutAPosition) {
  // A default recipe encodes to a complete document of empty texts and lists, so the fault put in
  // next is the only one to report.
  auto value = recipe_to_value(ProductionRecipe{});
  value["avatar"]["note"] = "x";
  EXPECT_EQ(outcome(recipe_from_value(value)), "unknown field `note`, expected `materialId` or `prefabPath`");
  // The first fault ends the read and `avatar` comes before `outfits`, so the extra key has to go
  // before the outfit can be reached.
  value["avatar"].erase("note");
  // The null stands in the fourth position, `bone`, which must be a text even when it is unused.
  value["outfits"] = codec::Value::array({codec::Value::array({"m", "p", "merge_armature", nullptr, "", true})});
  EXPECT_EQ(outcome(recipe_from_value(value)), "invalid type: null, expected a string");
}

TEST(ProductionRecipe, ReaderChecksNoValues) {
  // An unfamiliar version, empty ids and an empty prefab path still read, because reading checks
  // the shape of the document and leaves its values to the recipe's validation.
  auto recipe = read_production_recipe(R"(["9.9","","","",[],["",""],[],{}])");
  ASSERT_TRUE(recipe) << recipe.error().message;
  EXPECT_EQ(recipe->format_version, "9.9");
}

}  // namespace
}  // namespace qor::orchestrator

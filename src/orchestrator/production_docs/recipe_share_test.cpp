/*
 * Checks the readers and writers of the recipe documents against fixture texts and inline JSON. A
 * text is read into its struct and either written back and compared as a whole string, or refused
 * and compared with the exact message, column included. Records are given both as objects and as
 * arrays whose values follow the member order. The tests share no state, so they can run in any
 * order.
 */
#include "orchestrator/production_docs/recipe_share.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/golden_test_util.h"
#include "support/json/json.h"

namespace qor::orchestrator::recipe_share_test {
namespace {

using golden::Case;
using golden::fixture;
using golden::outcome;

TEST(RecipeShareDocuments, GoldenRoundTripsKeepEveryByte) {
  const std::string shared_text = fixture("shared-recipe.compact.json");
  auto shared = read_shared_recipe(shared_text);
  ASSERT_TRUE(shared) << shared.error().message;
  // Looking inside the struct as well as at the rewritten text shows that the entry landed in the
  // right map.
  EXPECT_EQ(shared->sources.at("m-aa"), "1234");
  EXPECT_EQ(write_shared_recipe(*shared), shared_text);

  const std::string origin_text = fixture("recipe-origin.json");
  auto origin = read_recipe_origin(origin_text);
  ASSERT_TRUE(origin) << origin.error().message;
  // An empty list of inputs is an entry of its own: at() throws if the reader drops the key
  // instead of keeping it with no ids.
  EXPECT_TRUE(origin->inputs.at("m-bb").empty());
  EXPECT_EQ(write_recipe_origin(*origin), origin_text);

  const std::string stored_text = fixture("stored-recipe-document.json");
  auto stored = read_stored_recipe_document(stored_text);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->revision, 3U);
  EXPECT_EQ(write_stored_recipe_document(*stored), stored_text);  // the recipe value keeps its key order
}

TEST(RecipeShareDocuments, MapsAreWrittenInKeyOrderAndARepeatKeepsTheLast) {
  // The recipe is given in array form, its values in member order, which keeps the line short. The
  // sources name m-b twice and out of order.
  auto shared = read_shared_recipe(
      R"({"formatVersion":"1.0","recipe":["0.4","r","t","e",[],["m","p"],[],{}],"sources":{"m-b":"1","m-a":"2","m-b":"3"}})");
  ASSERT_TRUE(shared) << shared.error().message;  // the share decoder, not the reader, checks the version
  // The second m-b replaces "1" with "3", and std::map sorts m-a in front. This leniency holds for
  // map keys only; a repeated record field such as recipeDigest is refused, as the origin cases
  // below show.
  EXPECT_EQ(shared->sources, (std::map<std::string, std::string>{{"m-a", "2"}, {"m-b", "3"}}));
  EXPECT_NE(write_shared_recipe(*shared).find(R"("sources":{"m-a":"2","m-b":"3"})"), std::string::npos);
}

TEST(RecipeShareDocuments, StoredDocumentTakesAnyRecipeValueAndSkipsUnknownKeys) {
  // The unknown key stands between two known ones and holds a nested value, so the reader has to
  // skip that whole value and carry on with revision. The rewritten text has no trace of it.
  auto stored = read_stored_recipe_document(R"({"recipe":null,"extra":[{}],"revision":0,"updatedAt":""})");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->recipe.is_null());
  EXPECT_EQ(write_stored_recipe_document(*stored),
            "{\n  \"recipe\": null,\n  \"revision\": 0,\n  \"updatedAt\": \"\"\n}");
}

TEST(RecipeShareDocuments, StoredRecipeValueNestsUpToTheDocumentLimit) {
  // The envelope is the first level; the recipe value may take the other 126.
  auto nested = [](int levels) {
    // The text in front of the first bracket is 39 characters long, which fixes the column
    // expected below. The recipe comes last so that the brackets follow that prefix directly.
    return R"({"revision":1,"updatedAt":"t","recipe":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // One envelope level and 126 arrays make 127 levels, the deepest text that is accepted.
  EXPECT_EQ(outcome(read_stored_recipe_document(nested(126))), "ok");
  // The refusal comes at the bracket that opens level 128: 39 characters of prefix plus 127
  // brackets is column 166.
  EXPECT_EQ(outcome(read_stored_recipe_document(nested(127))), "recursion limit exceeded at line 1 column 166");
}

TEST(RecipeShareDocuments, RefusesFaultsWithExactMessages) {
  // The column is where the reader stops, so changing an input's length moves it. An unknown field
  // is reported at the closing quote of its key (column 30), a wrong value at its last character
  // (52), and a short array at its closing bracket (46).
  const Case shared_cases[] = {
      {R"({"formatVersion":"0.4","extra":1})",
       "unknown field `extra`, expected one of `formatVersion`, `recipe`, `sources` at line 1 column 30"},
      {R"(["0.4",["0.4","r","t","e",[],["m","p"],[],{}],{"m":1}])",
       "invalid type: integer `1`, expected a string at line 1 column 52"},
      {R"(["0.4",["0.4","r","t","e",[],["m","p"],[],{}]])",
       "invalid length 2, expected struct SharedRecipe with 3 elements at line 1 column 46"},
  };
  for (const Case& c : shared_cases) EXPECT_EQ(outcome(read_shared_recipe(c.text)), c.expected) << c.text;

  // A missing field shows only once the object closes, hence column 59, the final brace. A
  // duplicate is caught at the second key, before its value is read. Neither a bare string nor
  // null stands in for a list of inputs, and 0 is not taken as false.
  const Case origin_cases[] = {
      {R"({"recipeDigest":"d","inputs":{},"referencesObserved":false})",
       "missing field `receivedSources` at line 1 column 59"},
      {R"({"recipeDigest":"d","inputs":{},"referencesObserved":0,"receivedSources":{}})",
       "invalid type: integer `0`, expected a boolean at line 1 column 54"},
      {R"({"recipeDigest":"d","inputs":{"m":"src"},"referencesObserved":false,"receivedSources":{}})",
       "invalid type: string \"src\", expected a sequence at line 1 column 39"},
      {R"({"recipeDigest":"d","inputs":{"m":null},"referencesObserved":false,"receivedSources":{}})",
       "invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"recipeDigest":"d","recipeDigest":"d"})", "duplicate field `recipeDigest` at line 1 column 34"},
      {R"({"recipeDigest":"d","note":""})",
       "unknown field `note`, expected one of `recipeDigest`, `inputs`, `referencesObserved`, `receivedSources` at "
       "line 1 column 26"},
  };
  for (const Case& c : origin_cases) EXPECT_EQ(outcome(read_recipe_origin(c.text)), c.expected) << c.text;

  // Revision must be written as a plain integer: 3.0 and "3" are type errors, while -1 is an
  // integer outside the range and so a value error. 18446744073709551616 is 2^64, one more than
  // u64 holds; it is parsed as floating point, which is why its message speaks of a type.
  const Case stored_cases[] = {
      {R"({"recipe":{},"revision":3,"updatedAt":"t"})", "ok"},
      {R"({"recipe":{},"revision":-1,"updatedAt":"t"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"recipe":{},"revision":3.0,"updatedAt":"t"})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 27"},
      {R"({"recipe":{},"revision":"3","updatedAt":"t"})",
       "invalid type: string \"3\", expected u64 at line 1 column 27"},
      {R"({"recipe":{},"revision":18446744073709551616,"updatedAt":"t"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 44"},
      {"null", "invalid type: null, expected struct StoredRecipeDocument at line 1 column 4"},
      {R"([{},3])", "invalid length 2, expected struct StoredRecipeDocument with 3 elements at line 1 column 6"},
      {R"({"recipe":{},"revision":3,"updatedAt":"t"} x)", "trailing characters at line 1 column 44"},
  };
  for (const Case& c : stored_cases) EXPECT_EQ(outcome(read_stored_recipe_document(c.text)), c.expected) << c.text;
}

TEST(RecipeShareDocuments, ShareRecordsWriteTheirMembersInOrder) {
  // Byte order puts "100" before "99", since '1' sorts below '9'; the numbers are compared as
  // text. The two materials cover a chosen item and none, and the latter must appear as null, not
  // as a missing key.
  RecipeShareMaterial chosen{"m-aa", "A.unitypackage", {"100", "99"}, "99"};
  RecipeShareMaterial open{"m-bb", "B.unitypackage", {}, std::nullopt};
  const RecipeSharePlan plan{"r-1", 3, "Title", {chosen, open}, std::string(64, '0')};
  EXPECT_EQ(support::json::write_compact(serialize_recipe_share_plan(plan)),
            R"({"recipeId":"r-1","revision":3,"title":"Title","materials":[)"
            R"({"materialId":"m-aa","packageName":"A.unitypackage","candidates":["100","99"],"selectedProductId":"99"},)"
            R"({"materialId":"m-bb","packageName":"B.unitypackage","candidates":[],"selectedProductId":null}],)"
            R"("planDigest":"0000000000000000000000000000000000000000000000000000000000000000"})");
  // The recipe stays default-constructed because only the members around it matter here. The
  // sources are listed out of order to show that the map sorts them.
  SharedRecipe shared;
  shared.format_version = "0.4";
  shared.sources = {{"b", "2"}, {"a", "1"}};
  const codec::Value document = serialize_shared_recipe(shared);
  EXPECT_EQ(support::json::write_compact(document["sources"]), R"({"a":"1","b":"2"})");
  // The share code and file text are plain strings to the encoder: "{}" comes out quoted, not as
  // an object.
  const codec::Value exported = serialize_recipe_share_export({"qorr0.4.x", "{}", shared});
  EXPECT_TRUE(support::json::write_compact(exported).starts_with(
      R"({"shareCode":"qorr0.4.x","fileText":"{}","document":{"formatVersion":"0.4",)"));
  // The nested payload must encode just as it does alone, so the two serializers cannot drift
  // apart.
  EXPECT_EQ(exported["document"], document);
}

}  // namespace
}  // namespace qor::orchestrator

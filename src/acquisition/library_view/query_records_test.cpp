// The library.list and library.productFiles parameter records (object and
// array forms, messages), the row filter and the source-category filter,
// and recipe references to library entries.

#include "acquisition/library_view/query_records.h"

#include <gtest/gtest.h>

#include "support/json/json.h"

namespace qor::acquisition::query_records_test {
namespace {

using support::json::Value;

// Takes the parse result without a check, so each literal passed in has to be valid JSON.
Value json(std::string_view text) { return *support::json::parse(text); }

// Folds a decoded query into one line so that a table row can cover all nine fields. An unset
// optional prints as "-" while an empty text prints nothing: "0.1|all|all||-|-|-|50|0" is an empty
// text, three unset optionals, limit 50 and offset 0. A refused query gives the codec's message
// alone.
std::string query_outcome(std::string_view text) {
  auto q = deserialize_library_query(json(text));
  if (!q) return q.error().message;
  return q->schema_version + "|" + q->source + "|" + q->state + "|" + q->text + "|" +
         q->availability_status.value_or("-") + "|" + q->source_category.value_or("-") + "|" +
         q->description_links_to.value_or("-") + "|" + std::to_string(q->limit) + "|" + std::to_string(q->offset);
}

// The object form may leave out all but schemaVersion, and the array form is stricter. Its
// elements go by position, and only limit and offset may be dropped from the end: seven elements
// decode with 50 and 0, four are refused, and a tenth is one too many. Null unsets an optional
// member but is a type error for a plain string such as text.
TEST(LibraryQueryRecord, Decoding) {
  struct Case {
    const char* params;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"schemaVersion":"0.1"})", "0.1|all|all||-|-|-|50|0"},
      {R"({"schemaVersion":"0.1","sourceCategory":null,"text":"Ab","limit":7,"offset":3})", "0.1|all|all|Ab|-|-|-|7|3"},
      {R"({"schemaVersion":"0.1","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"schemaVersion":"0.1","offset":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"schemaVersion":"0.1","text":null})", "invalid type: null, expected a string"},
      {R"({"schemaVersion":"0.1","page":1})",
       "unknown field `page`, expected one of `schemaVersion`, `source`, `state`, `text`, `availabilityStatus`, "
       "`sourceCategory`, `descriptionLinksTo`, `limit`, `offset`"},
      {R"({"source":"all"})", "missing field `schemaVersion`"},
      {R"(["0.1","all","all","x"])", "invalid length 4, expected struct Query with 9 elements"},
      {R"([])", "invalid length 0, expected struct Query with 9 elements"},
      {R"(["0.1","local","missing","",null,null,null])", "0.1|local|missing||-|-|-|50|0"},
      {R"(["0.1","all","all","","available","c","booth:1",5,6])", "0.1|all|all||available|c|booth:1|5|6"},
      {R"(["0.1","all","all","",null,null,null,5,6,7])", "invalid length 10, expected fewer elements in array"},
      {R"("0.1")", "invalid type: string \"0.1\", expected struct Query"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_outcome(c.params), c.outcome) << c.params;
}

// Both members are required in either form, so one array element is too few and three are too
// many.
TEST(LibraryQueryRecord, ProductFilesRequest) {
  auto ok = deserialize_entry_detail_request(json(R"(["0.1","booth:1"])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->product_id, "booth:1");
  const std::pair<const char*, const char*> refused[] = {
      {R"({"schemaVersion":"0.1","productId":"booth:1","x":1})",
       "unknown field `x`, expected `schemaVersion` or `productId`"},
      {R"(["0.1","booth:1",1])", "invalid length 3, expected fewer elements in array"},
      {R"(["0.1"])", "invalid length 1, expected struct Request with 2 elements"},
      {R"({"schemaVersion":"0.1"})", "missing field `productId`"},
  };
  for (const auto& [text, message] : refused) {
    auto r = deserialize_entry_detail_request(json(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
  // Leading zeros are plain digits here. The prefix is case-sensitive, at least one digit must
  // follow it, and a sign, space or letter spoils the id.
  EXPECT_TRUE(is_library_product_id("booth:007"));
  for (const char* id : {"booth:", "booth:1a", "BOOTH:1", "booth:-1", "booth: 1"}) EXPECT_FALSE(is_library_product_id(id));
}

// Runs four fixed rows through each filter; the order of the expected flags is the order of the
// calls in the loop below.
TEST(LibraryRowFilter, SourceStateTextLinksAvailability) {
  // The title is upper case while filter text is lower case, so the "abc" case passes only if the
  // row's text is lowered before the search. "imported" stands in this row's sources, yet the
  // imported filter refuses it and takes the local row, whose entry kind is imported_material.
  const Value product = json(R"({"kind":"product","product":{"productId":"booth:1","title":"ABCDE","shopName":"Shop",
      "availabilityStatus":"available"},"sources":["bought","imported"],"localEntries":[],
      "storage":{"state":"present","storedCopies":1,"presentCopies":1,"missingCopies":0},"operation":null})");
  // "outfit" occurs only in the artifact path, so that case proves paths are searched too.
  const Value local = json(R"({"kind":"local","entry":{"warehouseItemId":"w1","displayName":"Pack","folderName":"w1",
      "kind":"imported_material","artifacts":[{"relativePath":"dir/outfit.zip"}]},
      "storage":{"state":"missing","storedCopies":1,"presentCopies":0,"missingCopies":1,"unexpandedArchives":2}})");
  // Nothing is stored and nothing is missing here; the failed operation is what puts the row under
  // "attention".
  const Value failed = json(R"({"kind":"product","product":{"productId":"booth:2"},"sources":["gifts"],
      "storage":{"state":"cloud_only","storedCopies":0},"operation":{"state":"failed"}})");
  // Has no id or other text, so it fails even the open filter.
  const Value bare = json(R"({"kind":"local"})");
  struct Case {
    LibraryRowFilter filter;
    std::vector<bool> passes;  // product, local, failed, bare
  };
  // The text goes into lowercase_text as it is, so callers must pass it in lower case.
  auto f = [](std::string source, std::string state, std::string text = "") {
    LibraryRowFilter filter;
    filter.source = std::move(source);
    filter.state = std::move(state);
    filter.lowercase_text = std::move(text);
    return filter;
  };
  LibraryRowFilter available = f("all", "all");
  available.availability_status = "available";
  LibraryRowFilter linked = f("all", "all");
  // "w1" is the local row's entry id, not a product id. That row still fails, which shows that
  // links are compared with product ids only.
  linked.linked_products = std::unordered_set<std::string>{"booth:1", "w1"};
  LibraryRowFilter none_linked = f("all", "all");
  // An empty set is not the same as no set: links were asked for and none exist, so no row passes.
  // An unset member skips the test.
  none_linked.linked_products = std::unordered_set<std::string>{};
  const Case cases[] = {
      {f("all", "all"), {true, true, true, false}},  // no candidate text: even "" fails
      {f("imported", "all"), {false, true, false, false}},
      {f("local", "all"), {true, true, false, false}},
      {f("bought", "all"), {true, false, false, false}},
      {f("gifts", "all"), {false, false, true, false}},
      {f("all", "cloud_only"), {false, false, true, false}},
      {f("all", "missing"), {false, true, false, false}},
      {f("all", "downloaded"), {true, false, false, false}},
      {f("all", "in_progress"), {false, false, false, false}},
      {f("all", "attention"), {false, true, true, false}},
      {f("all", "anything"), {false, true, true, false}},
      {f("all", "all", "abc"), {true, false, false, false}},
      {f("all", "all", "outfit"), {false, true, false, false}},
      {f("all", "all", "shop"), {true, false, false, false}},
      {available, {true, false, false, false}},
      {linked, {true, false, false, false}},
      {none_linked, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    const std::vector<bool> got{library_row_matches(c.filter, product), library_row_matches(c.filter, local),
                                library_row_matches(c.filter, failed), library_row_matches(c.filter, bare)};
    EXPECT_EQ(got, c.passes) << c.filter.source << " " << c.filter.state << " " << c.filter.lowercase_text;
    // An open filter passes every row that has its id, as each listed row has.
    if (library_row_filter_is_open(c.filter)) {
      // Drops the last flag, the bare row's, because the promise of an open filter holds only for
      // rows with an id.
      EXPECT_EQ(std::vector<bool>(got.begin(), got.end() - 1), std::vector<bool>(3, true)) << c.filter.state;
    }
  }
  EXPECT_TRUE(library_row_filter_is_open(f("all", "all")));
  // One filter for each kind of restriction; the empty link set counts as one, since it refuses
  // rows.
  for (const auto& closed : {f("bought", "all"), f("all", "missing"), f("all", "all", "a"), available, none_linked}) {
    EXPECT_FALSE(library_row_filter_is_open(closed)) << closed.source << " " << closed.state;
  }
}

// A row without the member compares as null, so a wanted null matches both {} and an explicit
// null. Number kinds stay apart at any depth: 1 differs from 1.0 at the top level and inside a
// nested array.
TEST(LibraryRowFilter, SourceCategoryIsTypedEquality) {
  struct Case {
    const char* wanted;
    const char* row;
    bool matches;
  };
  const Case cases[] = {
      {R"("shader")", R"({"sourceCategory":"shader"})", true},
      {R"("shader")", R"({"sourceCategory":null})", false},
      {R"("shader")", R"({})", false},
      {"null", R"({})", true},
      {"null", R"({"sourceCategory":null})", true},
      {"1", R"({"sourceCategory":1.0})", false},
      {"1", R"({"sourceCategory":1})", true},
      {"-1", R"({"sourceCategory":-1})", true},
      {R"({"a":[1,"x"]})", R"({"sourceCategory":{"a":[1,"x"]}})", true},
      {R"({"a":[1,"x"]})", R"({"sourceCategory":{"a":[1.0,"x"]}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_category_matches(json(c.wanted), json(c.row)), c.matches) << c.wanted << " " << c.row;
  }
}

// The bare "123" and the prefixed "booth:123" both reach the entry's "booth:123", and the provider
// must be lower case. A warehouse item id overrules the product: "w2" is refused although product
// 123 would match.
TEST(RecipeSourceRef, MatchesEntry) {
  const LibraryEntryIdentity entry{"w1", {"booth:123"}};
  EXPECT_TRUE(recipe_source_ref_matches_entry(json(R"({"provider":"booth","productId":"123"})"), entry));
  EXPECT_TRUE(recipe_source_ref_matches_entry(json(R"({"provider":"booth","productId":"booth:123"})"), entry));
  EXPECT_FALSE(recipe_source_ref_matches_entry(json(R"({"provider":"BOOTH","productId":"123"})"), entry));
  EXPECT_FALSE(recipe_source_ref_matches_entry(json(R"({"provider":"booth","productId":"123","warehouseItemId":"w2"})"),
                                               entry));
  // An entry without products can still be found by its warehouse item id, but no booth reference
  // reaches it.
  EXPECT_TRUE(recipe_source_ref_matches_entry(json(R"({"warehouseItemId":"w1"})"), {"w1", {}}));
  EXPECT_FALSE(recipe_source_ref_matches_entry(json(R"({"provider":"booth","productId":"123"})"), {"w1", {}}));
}

}  // namespace
}  // namespace qor::acquisition

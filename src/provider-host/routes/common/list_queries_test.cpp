/*
 * Checks the list helpers as pure functions on small JSON literals, with no host or store behind
 * them. The tests follow the order a route uses them in: reading params, matching entries,
 * filtering titles, sorting and paging. Non-ASCII titles, wrong types and documents that are not
 * objects recur in them, because the helpers have to answer these without failing.
 */
#include "provider-host/routes/common/list_queries.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qor::host::list_queries_test {
namespace {

// The text has to be valid JSON, since the parse result is dereferenced directly.
Value J(const char* text) { return *support::json::parse(text); }

TEST(ListQueries, ReadingFiltersAndPages) {
  // The empty recipeId stays a set filter, the numeric status counts as absent, and Ä becomes ä,
  // which an ASCII-only mapping would leave alone.
  const auto f = read_list_filters(J(R"({"recipeId":"","status":3,"avatarRef":"a","text":"ÄPFEL Straße"})"));
  EXPECT_EQ(f.recipe_id, "");
  EXPECT_FALSE(f.status);
  EXPECT_EQ(f.avatar_ref, "a");
  EXPECT_FALSE(f.overall_status);
  EXPECT_EQ(f.query_text, "äpfel straße");
  struct Case {
    const char* params;
    std::size_t offset, limit;
  };
  // Limit 0 becomes 1 and 201 becomes 200, but "7" is text and falls back to 50. The offset 2.0 is
  // a float and falls back to 0, as -1 does.
  const Case pages[] = {{"{}", 0, 50},
                        {R"({"offset":5,"limit":0})", 5, 1},
                        {R"({"offset":-1,"limit":201})", 0, 200},
                        {R"({"offset":2.0,"limit":"7"})", 0, 50},
                        {R"({"limit":200})", 0, 200},
                        {"[1]", 0, 50}};
  for (const auto& c : pages) {
    const auto p = read_page_request(J(c.params));
    EXPECT_EQ(p.offset, c.offset) << c.params;
    EXPECT_EQ(p.limit, c.limit) << c.params;
  }
}

TEST(ListQueries, Filters) {
  ListFilters none;
  ListFilters recipe_empty;
  recipe_empty.recipe_id = "";
  ListFilters status;
  status.status = "approved";
  ListFilters text;
  text.query_text = "äpfel";
  ListFilters avatar;
  avatar.avatar_ref = "av-1";
  ListFilters overall;
  overall.overall_status = "pass";
  // One entry and one filter set, with the answer expected from each of the three matchers.
  struct Case {
    const char* entry;
    const ListFilters* filters;
    bool record, plan, inspection;
  };
  // A matcher ignores the filters that are not its own: the avatar filter leaves records and plans
  // true, and the query text narrows plans only. Letter case and a trailing space make a status
  // differ.
  const Case cases[] = {
      {R"({})", &none, true, true, true},
      {R"(7)", &none, true, true, true},
      {R"({"recipeId":""})", &recipe_empty, true, true, true},
      {R"({"recipeId":"r"})", &recipe_empty, false, false, true},
      {R"({"recipeId":0})", &recipe_empty, false, false, true},
      {R"({"status":"approved"})", &status, true, true, true},
      {R"({"status":"Approved"})", &status, false, false, true},
      {R"({"status":"approved "})", &status, false, false, true},
      {R"({"title":"Große ÄPFEL"})", &text, true, true, true},
      {R"({"title":"Apfel"})", &text, true, false, true},
      {R"({"title":5})", &text, true, false, true},
      {R"({"avatarRef":{"ref":"av-1"}})", &avatar, true, true, true},
      {R"({"avatarRef":{"id":"av-1"}})", &avatar, true, true, false},
      {R"({"avatarRef":"av-1"})", &avatar, true, true, false},
      {R"({"overallStatus":"pass"})", &overall, true, true, true},
      {R"({"overallStatus":"PASS"})", &overall, true, true, false},
  };
  for (const auto& c : cases) {
    const Value e = J(c.entry);
    EXPECT_EQ(record_list_entry_matches(*c.filters, e), c.record) << c.entry;
    EXPECT_EQ(plan_list_entry_matches(*c.filters, e), c.plan) << c.entry;
    EXPECT_EQ(inspection_list_entry_matches(*c.filters, e), c.inspection) << c.entry;
  }
}

TEST(ListQueries, FilterByQueryKeepsOrder) {
  // Two titles contain "blau" in different letter case with a non-match between them, so the last
  // entry has to move up one position.
  const std::vector<RecipeListEntry> all = {
      {"r1", "Ärmel Blau", "t1", 1}, {"r2", "rot", "t2", 2}, {"r3", "BLAUES Kleid", "t3", 3}};
  EXPECT_TRUE(filter_by_query({}, "x").empty());
  EXPECT_EQ(filter_by_query(all, ""), all);
  const auto blue = filter_by_query(all, "blau");
  // Stops the test here on a wrong size, since the next lines index both entries.
  ASSERT_EQ(blue.size(), 2u);
  EXPECT_EQ(blue[0].recipe_id, "r1");
  EXPECT_EQ(blue[1].recipe_id, "r3");
  EXPECT_EQ(filter_by_query(all, "ärmel").size(), 1u);
}

// Sorts its own copy and prints the chosen key of each document as JSON, or "-" where it is
// missing, each followed by a space.
std::string ids(std::vector<Value> docs, bool (*less)(const Value&, const Value&), const char* key) {
  std::ranges::stable_sort(docs, less);
  std::string out;
  for (const auto& d : docs) out += (d.is_object() && d.contains(key) ? d[key].dump() : "-") + " ";
  return out;
}

TEST(ListQueries, Orders) {
  const std::vector<Value> records = {J(R"({"buildId":"b9"})"), J(R"({"buildId":"b10"})"), J(R"({"buildId":"B"})"),
                                      J(R"({"buildId":3})"), J(R"({"buildId":"a","n":1})"), J(R"({"buildId":"a","n":2})")};
  // The numeric id counts as an empty key and comes first. Bytes decide the rest: "B" is below
  // "a", and "b10" is below "b9" because 1 is below 9.
  EXPECT_EQ(ids(records, compare_build_records_by_build_id, "buildId"), R"(3 "B" "a" "a" "b10" "b9" )");
  const std::vector<Value> inspections = {
      J(R"({"inspectionId":"i1","performedAt":"2026-01-01T00:00:00Z"})"),
      J(R"({"inspectionId":"i2","performedAt":"2026-01-01T00:00:00Z"})"),
      J(R"({"inspectionId":"i0","performedAt":"2026-01-01T00:00:00.5Z"})"),
      J(R"({"inspectionId":"i9"})"),
      J(R"({"inspectionId":"i3","performedAt":"2026-02-01T00:00:00Z"})")};
  // i2 precedes i1 because equal stamps fall back to the id in descending order. i9 has no stamp,
  // so its empty key puts it last.
  EXPECT_EQ(ids(inspections, compare_inspections_by_performed_at, "inspectionId"),
            R"("i3" "i2" "i1" "i0" "i9" )");  // texts, not times: "Z" sorts after "."
  EXPECT_TRUE(compare_plans_by_plan_id(J(R"({"planId":"P"})"), J(R"({"planId":"p"})")));
}

TEST(ListQueries, Pages) {
  std::vector<Value> kept;
  for (int i = 0; i < 250; ++i) kept.push_back(J(("{\"planId\":\"p" + std::to_string(i) + "\"}").c_str()));
  auto page = page_plan_entries(kept, 100, 200);
  // Only 150 of the 250 entries remain after offset 100, fewer than the limit of 200.
  ASSERT_EQ(page.size(), 150u);
  EXPECT_EQ(page[0]["planId"], "p100");
  page = page_plan_entries(kept, 200, 200);
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page[49]["planId"], "p249");
  // The offset equals the size, the first value that is past the end.
  EXPECT_TRUE(page_plan_entries(kept, 250, 10).empty());
  // Members come out in the list's fixed order, whatever their order in the document. A nested
  // value is copied whole, "extra" is dropped and missing members become null.
  EXPECT_EQ(support::json::write_compact(page_build_record_entries({J(R"({"status":1,"buildId":{"x":[1]},"extra":2})")}, 0, 5)),
            R"([{"buildId":{"x":[1]},"planId":null,"status":1,"finishedAt":null}])");
  // A document that is not an object still takes its place on the page, with four nulls, so
  // positions stay in step with the kept list.
  EXPECT_EQ(support::json::write_compact(page_inspection_entries({J("[1]")}, 0, 1)),
            R"([{"inspectionId":null,"avatarRef":null,"overallStatus":null,"performedAt":null}])");
  EXPECT_EQ(support::json::write_compact(page_plan_entries({J(R"({"approvedAt":"t","recipeId":"r","planId":"p","status":"s"})")}, 0, 1)),
            R"([{"planId":"p","recipeId":"r","status":"s","approvedAt":"t"}])");
}

}  // namespace
}  // namespace qor::host

// The library maintenance computations: selection states over real stored
// files, removal progress from events and a resolved result, the order of
// affected items, touched copy ids and selection de-duplication.

#include "acquisition/library_view/maintenance_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::maintenance_helpers_test {
namespace {

using bdl::LibraryCopyEvidence;
using support::json::Value;

Value json(std::string_view text) { return *support::json::parse(text); }

// Joins the results into one text, so a single comparison covers their number, their order and the
// order of the keys inside each object.
std::string compact(const std::vector<Value>& values) {
  Value a = Value::array();
  for (const auto& v : values) a.push_back(v);
  return support::json::write_compact(a);
}

TEST(LibraryMaintenance, SelectionStates) {
  test_support::TempDir dir;
  // The file goes under the same "w" directory that the test later passes as the warehouse root,
  // and its one byte agrees with size_bytes.
  auto row = [&](std::string copy, char digest, std::string item, std::vector<std::string> products, bool on_disk) {
    LibraryCopyEvidence r;
    r.copy_id = copy;
    r.warehouse_item_id = std::move(item);
    r.artifact_sha256 = "sha256:" + std::string(64, digest);
    r.product_ids = std::move(products);
    r.stored_path = (dir / "w" / copy).string();
    r.size_bytes = 1;
    if (on_disk) test_support::write_file(r.stored_path, "x");
    return r;
  };
  // Rows "a" and "b" share a digest and a product but differ in item, and only "a" has a file on
  // disk. That lets the test tell matching by digest from matching by digest and item.
  const std::vector rows{row("a", 'a', "w1", {"booth:1"}, true), row("b", 'a', "w2", {"booth:1"}, false),
                         row("c", 'c', "w1", {}, false)};
  const std::string a = "sha256:" + std::string(64, 'a');
  const std::string c = "sha256:" + std::string(64, 'c');
  const Value selections = json(R"([{"identity":"booth:1","source":"cloud"},{"identity":")" + a +
                                R"(","source":"local","warehouseItemId":"w2"},{"identity":")" + c +
                                R"(","source":"local"},{"identity":"booth:2","source":"cloud"},)"
                                R"({"identity":7,"source":"local"},{"identity":")" + a + R"(","source":"local"}])");
  // Starting at 3 shows that the index is offset and not reset. The product booth:1 finds rows "a"
  // and "b", so 2 stored and 1 present; digest a with item w2 finds only "b", whose file is
  // absent; the numeric identity finds nothing; digest a without an item finds both rows again.
  EXPECT_EQ(compact(selection_library_states(selections, rows, support::RootName::named(dir / "w"), 3)),
            R"([{"index":3,"storedCopies":2,"presentCopies":1,"state":"present"},)"
            R"({"index":4,"storedCopies":1,"presentCopies":0,"state":"missing"},)"
            R"({"index":5,"storedCopies":1,"presentCopies":0,"state":"missing"},)"
            R"({"index":6,"storedCopies":0,"presentCopies":0,"state":"not_stored"},)"
            R"({"index":7,"storedCopies":0,"presentCopies":0,"state":"not_stored"},)"
            R"({"index":8,"storedCopies":2,"presentCopies":1,"state":"present"}])");
}

// Sets just the two fields that removal_file_progress reads.
orchestrator::TaskEvent event(std::uint64_t revision, std::string_view payload) {
  orchestrator::TaskEvent e;
  e.revision = revision;
  e.payload = json(payload);
  return e;
}

TEST(LibraryMaintenance, RemovalFileProgress) {
  const std::vector<PlannedFile> files{{"c1", "w1", "a.zip"}, {"c2", "w1", "b.zip"}, {"c3", "w2", "c.zip"}};
  // Listed in ascending revision, as the backward scan needs. Revision 4 has an operation that
  // merely begins with the expected word, and revision 6 has no phase.
  const std::vector events{
      event(2, R"({"operation":"library.removeFiles","copyId":"c1","phase":"hashing"})"),
      event(3, R"({"operation":"library.removeFiles","copyId":"c1","phase":"deleted","errorCode":null})"),
      event(4, R"({"operation":"library.removeFilesX","copyId":"c2","phase":"deleted"})"),
      event(5, R"({"operation":"library.removeFiles","copyId":"c1","phase":"late"})"),
      event(6, R"({"operation":"library.removeFiles","copyId":"c2"})"),
  };
  // Bound 4 hides revision 5, so c1 reports revision 3. The event at revision 4 fails the exact
  // comparison of the operation, which leaves c2 pending.
  EXPECT_EQ(compact(removal_file_progress(files, nullptr, events, 4)),
            R"([{"copyId":"c1","entryId":"w1","fileName":"a.zip","phase":"deleted","errorCode":null},)"
            R"({"copyId":"c2","entryId":"w1","fileName":"b.zip","phase":"pending","errorCode":null},)"
            R"({"copyId":"c3","entryId":"w2","fileName":"c.zip","phase":"pending","errorCode":null}])");
  // Bound 6 lets in revisions 5 and 6. The phase of c2 is now null and not "pending", because an
  // event was found but holds no phase.
  EXPECT_EQ(compact(removal_file_progress(files, nullptr, events, 6)),
            R"([{"copyId":"c1","entryId":"w1","fileName":"a.zip","phase":"late","errorCode":null},)"
            R"({"copyId":"c2","entryId":"w1","fileName":"b.zip","phase":null,"errorCode":null},)"
            R"({"copyId":"c3","entryId":"w2","fileName":"c.zip","phase":"pending","errorCode":null}])");
  // The result lists c2 alone, so c2 is copied with its unknown members while c1 still falls back
  // to its events.
  const Value resolved = json(R"({"files":[{"copyId":"c2","outcome":"kept","x":[1]}]})");
  const auto with_result = removal_file_progress(files, &resolved, events, 4);
  EXPECT_EQ(support::json::write_compact(with_result[1]), R"({"copyId":"c2","outcome":"kept","x":[1]})");
  EXPECT_EQ(with_result[0]["phase"], "deleted");
}

TEST(LibraryMaintenance, AffectedItemOrderTouchedIdsAndDedupe) {
  std::vector<Value> items{json(R"({"kind":"product","id":"a","n":1})"), json(R"({"kind":"entry","id":"z","n":2})"),
                           json(R"({"id":"a","n":3})"), json(R"({"kind":"entry","id":"b","n":4})"),
                           json(R"({"kind":1,"id":"a","n":5})")};
  // Items 3 and 5 have no text as kind and share the id "a", so they compare equal and only the
  // stable sort keeps 3 ahead of 5. Among the entries, "b" (4) comes before "z" (2), and "product"
  // comes last.
  std::ranges::stable_sort(items, library_item_kind_id_less);
  std::vector<int> order;
  for (const auto& i : items) order.push_back(i["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{3, 5, 4, 2, 1}));  // a missing kind sorts first
  // Two missing ids are equal, so neither item is less, as a sort's comparison must report for
  // equal items.
  EXPECT_FALSE(library_item_kind_id_less(json(R"({"kind":"entry"})"), json(R"({"kind":"entry"})")));
  EXPECT_TRUE(library_item_kind_id_less(json(R"({"kind":"ent"})"), json(R"({"kind":"entry"})")));

  // The id already in the set must survive, and c1, which is both a planned and an affected copy,
  // must appear once.
  std::set<std::string> touched{"x"};
  PlannedFile f1{"c1"};
  f1.affected_copy_ids = {"c9", "c1"};
  plan_touched_copy_ids({f1, PlannedFile{"c2"}}, touched);
  EXPECT_EQ(touched, (std::set<std::string>{"c1", "c2", "c9", "x"}));

  const std::vector<DraftSelection> list{{"i", "A", "local"},
                                         {"i", "B", "local"},  // only the display name differs
                                         {"i", "A", "cloud"},
                                         {"i", "A", "local", "v"},
                                         {"i", "A", "local", std::nullopt, "shop"},
                                         {"i", "A", "local", std::nullopt, std::nullopt, "w1"}};
  std::set<SelectionKey> keys;
  const auto kept = dedupe_draft_selections(list, keys);
  // list[1] and list[4] fall out because the display name and the shop name are not part of the
  // key.
  EXPECT_EQ(kept, (std::vector<DraftSelection>{list[0], list[2], list[3], list[5]}));
  // The keys of the first call still count in the second, so a selection met earlier is dropped
  // across batches.
  EXPECT_TRUE(dedupe_draft_selections({list[1]}, keys).empty());
}

}  // namespace
}  // namespace qor::acquisition

// Card and local entry removals: replayed, conflicting and refused commands,
// and the all-or-nothing write.

#include "bdl-store/library_cards.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/warehouse.h"

namespace qor::bdl::library_cards_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;
using Set = std::unordered_set<std::string>;

// A fresh in-memory store with two imported items, one downloaded item and the product booth:7.
// Item ids come from the store, so tests refer to them through the fields.
struct Fixture {
  BdlStore store = memory_store();
  IdSource ids;
  std::string imported, imported2, downloaded;
  Fixture() {
    imported = create_warehouse_item(store, ids, "I", "imported_material", "t")->warehouse_item_id;
    imported2 = create_warehouse_item(store, ids, "I2", "imported_material", "t")->warehouse_item_id;
    downloaded = create_warehouse_item(store, ids, "D", "downloaded_material", "t")->warehouse_item_id;
    exec_ok(store,
            "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, "
            "observed_at, processor_version) VALUES ('booth:7','7','u','complete','h','t','p')");
  }
  // Returns the count as text, which is why tests compare it with "0" or "1". The table name is
  // joined into the SQL because SQLite cannot bind a name as a parameter.
  std::string count(const std::string& table) { return query_text(store, "SELECT count(*) FROM " + table); }
};

RemoveLibraryCards cards(std::vector<LibraryCardTarget> targets) {
  return RemoveLibraryCards{"0.2", std::move(targets)};
}

TEST(LibraryCards, ReplayConflictAndNewCommand) {
  Fixture f;
  const auto cmd = cards({{"entry", f.imported}, {"product", "booth:7"}});
  auto first = remove_library_cards(f.store, cmd, "cmd-1", "t1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, cmd);
  // The stored result is the compact JSON of the command, with the targets in request order.
  EXPECT_EQ(query_text(f.store, "SELECT result_json FROM removed_library_card_commands"),
            R"({"schemaVersion":"0.2","targets":[{"kind":"entry","id":")" + f.imported +
                R"("},{"kind":"product","id":"booth:7"}]})");

  // Replay: no existence checks, nothing written, even after the product vanished.
  exec_ok(f.store, "PRAGMA foreign_keys = OFF");
  // Without its product, booth:7 would now fail the existence check, so the success below shows
  // that the journal is consulted first.
  exec_ok(f.store, "DELETE FROM products");
  auto again = remove_library_cards(f.store, cmd, "cmd-1", "t2");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, cmd);
  EXPECT_EQ(f.count("removed_library_card_commands"), "1");

  // The same two cards in another order encode to a different text, so the command id is taken.
  // The refusal is the conflict and not the missing product, which again shows the journal coming
  // first.
  auto reordered = remove_library_cards(f.store, cards({{"product", "booth:7"}, {"entry", f.imported}}), "cmd-1", "t2");
  ASSERT_FALSE(reordered.has_value());
  EXPECT_EQ(reordered.error().message(), "invalid download event: record_conflict");

  // A new command id may hide a card that is already hidden: the journal gains a second row, but
  // the card keeps "t1" instead of taking "t3".
  auto fresh = remove_library_cards(f.store, cards({{"entry", f.imported}}), "cmd-2", "t3");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(f.count("removed_library_card_commands"), "2");
  EXPECT_EQ(query_text(f.store, "SELECT removed_at FROM removed_library_cards WHERE kind='entry'"), "t1");
  // The product is still listed although its row is gone, because the listing reads the removal
  // table alone.
  EXPECT_EQ(list_removed_product_cards(f.store).value(), Set{"booth:7"});
  EXPECT_EQ(list_removed_entry_ids(f.store).value(), Set{f.imported});
}

TEST(LibraryCards, InvalidCommandsAreRefusedBeforeTheStore) {
  Fixture f;
  // One more than the limit. The ids "e0" to "e200" are valid and distinct, so the count is the
  // sole reason for the refusal.
  std::vector<LibraryCardTarget> many(201);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {"entry", "e" + std::to_string(i)};
  // Each case breaks one rule. The entry ids used here are not in the store, so a command that got
  // past validation would report card_not_found instead of invalid_params.
  const std::vector<std::pair<RemoveLibraryCards, std::string>> cases = {
      {RemoveLibraryCards{"0.1", {{"entry", "e"}}}, "c"},
      {cards({}), "c"},
      {cards(many), "c"},
      {cards({{"entry", "e"}}), std::string(129, 'c')},
      {cards({{"entry", "e"}}), ""},
      {cards({{"entry", "e"}, {"entry", "e"}}), "c"},
      {cards({{"entry", "a b"}}), "c"},
      {cards({{"product", "booth:"}}), "c"},
      {cards({{"product", "booth:12a"}}), "c"},
      {cards({{"shop", "s"}}), "c"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = remove_library_cards(f.store, cases[i].first, cases[i].second, "t");
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error().message(), "invalid download event: invalid_params") << "case " << i;
  }
  // One id under both kinds is two different cards.
  EXPECT_FALSE(remove_library_cards(f.store, cards({{"entry", "booth:7"}, {"product", "booth:7"}}), "c", "t")
                   .error()
                   .message()
                   .ends_with("invalid_params"));
  // The command naming booth:7 under both kinds passed validation but failed on its missing entry,
  // so it left no row either.
  EXPECT_EQ(f.count("removed_library_cards"), "0");
}

TEST(LibraryCards, MissingTargetWritesNothing) {
  Fixture f;
  // The existing entry comes first on purpose: code that checked and inserted target by target
  // would leave its row behind.
  auto r = remove_library_cards(f.store, cards({{"entry", f.imported}, {"product", "booth:8"}}), "c", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid download event: card_not_found");
  EXPECT_EQ(f.count("removed_library_cards"), "0");
  EXPECT_EQ(f.count("removed_library_card_commands"), "0");
}

TEST(LibraryCards, FailureInTheMiddleOfTheWriteLeavesTheStoreUnchanged) {
  Fixture f;
  // The second card row fails after the first was inserted.
  exec_ok(f.store,
          "CREATE TEMP TRIGGER fail_second BEFORE INSERT ON removed_library_cards "
          "WHEN NEW.kind = 'product' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // The entry is inserted before the product sets off the trigger. RAISE(ABORT) undoes just its
  // own statement and leaves the transaction open, so the zero counts below depend on the
  // transaction being rolled back.
  auto r = remove_library_cards(f.store, cards({{"entry", f.imported}, {"product", "booth:7"}}), "c", "t");
  ASSERT_FALSE(r.has_value());
  // SQLite's own message has to survive in the database error.
  ASSERT_TRUE(r.error().is<BdlError::Database>());
  EXPECT_NE(r.error().message().find("injected failure"), std::string::npos);
  EXPECT_EQ(f.count("removed_library_cards"), "0");
  EXPECT_EQ(f.count("removed_library_card_commands"), "0");

  exec_ok(f.store, "DROP TRIGGER fail_second");
  // This trigger fires at the journal insert, the last write before the commit, when both entry
  // rows are already in place.
  exec_ok(f.store,
          "CREATE TEMP TRIGGER fail_journal BEFORE INSERT ON removed_local_entry_commands "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  auto l = remove_local_entries(f.store, {"0.1", {f.imported, f.imported2}}, "c", "t");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(f.count("removed_local_entries"), "0");
  // The connection is usable afterwards: no transaction was left open.
  exec_ok(f.store, "DROP TRIGGER fail_journal");
  // Reuses command id "c" with a different request. Had the failed attempt left its journal row,
  // this would be refused as record_conflict.
  EXPECT_TRUE(remove_local_entries(f.store, {"0.1", {f.imported}}, "c", "t").has_value());
}

TEST(LocalEntries, ReplayConflictAndRefusals) {
  Fixture f;
  // The second item is named first, so the comparison of entry_ids also checks that request order
  // is kept.
  const RemoveLocalEntries cmd{"0.1", {f.imported2, f.imported}};
  // Too long and made of a character outside the identifier rule, yet accepted: a local entry
  // command needs just a non-empty id.
  const std::string long_id(300, '#');
  auto first = remove_local_entries(f.store, cmd, long_id, "t1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->entry_ids, cmd.entry_ids);
  auto again = remove_local_entries(f.store, cmd, long_id, "t2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // Even a subset of the first request conflicts under the same command id.
  auto other = remove_local_entries(f.store, {"0.1", {f.imported}}, long_id, "t2");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "invalid download event: record_conflict");
  EXPECT_EQ(f.count("removed_local_entry_commands"), "1");

  // The first id is acceptable and the second is not, so the whole command is refused.
  auto not_local = remove_local_entries(f.store, {"0.1", {f.imported, f.downloaded}}, "c2", "t");
  ASSERT_FALSE(not_local.has_value());
  EXPECT_EQ(not_local.error().message(), "invalid download event: entry_not_local");
  auto unknown = remove_local_entries(f.store, {"0.1", {"whi-none"}}, "c3", "t");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown warehouse item whi-none");
  // Covers a wrong schema version, an empty list, a repeated id and a malformed id, in that order.
  for (const auto& bad : {RemoveLocalEntries{"0.2", {f.imported}}, RemoveLocalEntries{"0.1", {}},
                          RemoveLocalEntries{"0.1", {f.imported, f.imported}}, RemoveLocalEntries{"0.1", {"a b"}}}) {
    auto r = remove_local_entries(f.store, bad, "c4", "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid download event: invalid_params");
  }
  EXPECT_EQ(remove_local_entries(f.store, cmd, "", "t").error().message(), "invalid download event: invalid_params");
  // Exactly the two ids of the first command: the refused ones added nothing, not even the valid
  // id named beside the downloaded item.
  EXPECT_EQ(list_removed_entry_ids(f.store).value(), (Set{f.imported, f.imported2}));

  // A stored result with a member this version does not know still replays.
  exec_ok(f.store, "UPDATE removed_local_entry_commands SET result_json = "
                   "json_insert(result_json, '$.removedAt', json('[1,{\"a\":2}]'))");
  // The update changed result_json and not the fingerprint, so the request still matches and the
  // stored text is decoded again.
  auto extended = remove_local_entries(f.store, cmd, long_id, "t3");
  ASSERT_TRUE(extended.has_value()) << extended.error().message();
  EXPECT_EQ(*extended, *first);

  // A stored result that no longer reads is the JSON failure.
  exec_ok(f.store, "UPDATE removed_local_entry_commands SET result_json = '{\"schemaVersion\":\"0.1\"}'");
  // The fingerprint matches here too, so the failure comes from decoding: entryIds is missing,
  // which is reported as a JSON error and not as a conflict.
  auto broken = remove_local_entries(f.store, cmd, long_id, "t");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is<BdlError::Json>());
}

// With no removals both listings succeed with an empty set; an empty table is not an error.
TEST(LocalEntries, EmptyStoreHasNoRemovals) {
  auto store = memory_store();
  EXPECT_TRUE(list_removed_product_cards(store)->empty());
  EXPECT_TRUE(list_removed_entry_ids(store)->empty());
}

}  // namespace
}  // namespace qor::bdl

// Warehouse items, their copies and modes.

#include "bdl-store/warehouse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <tuple>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::warehouse_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;
using M = ArtifactMode;

// Repeats one letter 64 times after the prefix, so sha('a') and sha('b') name two different
// contents and the same letter names the same content again.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// A clock that stands still, so ids differ only through their suffix.
IdSource frozen_ids(std::string pattern = "0123456789abcdef") {
  // The manual clock gives the same reading for each id, so the first 16 digits of the ids made
  // here are equal and a test can rely on their exact value.
  auto clock = std::make_shared<support::ManualClock>(support::SystemTime{std::chrono::seconds(1'700'000'000)});
  // Each id takes four bytes of the pattern, and the source keeps its place between calls. The
  // default 16 bytes therefore give four different suffixes; a fifth id repeats the first suffix,
  // which clashes only where the prefix is also the same.
  return IdSource{clock, std::make_shared<support::FixedRandom>(std::move(pattern))};
}

// Each test builds its own fixture and so its own in-memory store, which is why the tests can
// compare whole-table row counts with fixed numbers.
struct Fixture {
  BdlStore store = memory_store();
  IdSource ids = frozen_ids();

  // Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and can't
  // stand in a function returning a string. The streamed r.error() is evaluated only when the
  // check fails, so it isn't touched on success.
  std::string item(const std::string& name = "Pack") {
    auto r = create_warehouse_item(store, ids, name, "downloaded_material", "2026-01-01T00:00:00.000Z");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // After a failed creation the caller gets an empty id and runs on, with the failure already
    // reported.
    return r ? r->warehouse_item_id : "";
  }
  // Registers content with no download behind it. Later checks depend on the fixed name "f.zip"
  // and first-seen time "t". A failed ASSERT here leaves only this helper, not the calling test.
  void artifact(const std::string& id, std::int64_t size = 4) {
    ASSERT_TRUE(register_local_artifact(store, {id, size, "f.zip", std::nullopt, "t"}).has_value());
  }
  // Hands back the result unchecked so that tests can examine refusals as well as successes. The
  // stored path is derived from the relative one: "a.zip" gives "/w/a.zip".
  BdlResult<ArtifactCopy> copy(const std::string& item, const std::string& id, const std::string& path) {
    return add_artifact_copy(store, ids, item, id, path, "/w/" + path, ArtifactRole::original, "t");
  }
};

TEST(WarehouseItems, CreationRulesAndIds) {
  Fixture f;
  auto a = create_warehouse_item(f.store, f.ids, "  Pack  ", "imported_material", "t");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->display_name, "  Pack  ");
  EXPECT_TRUE(std::regex_match(a->warehouse_item_id, std::regex("whi-[0-9a-f]{16,}")));
  EXPECT_EQ(a->folder_name, a->warehouse_item_id);
  // Same clock reading: the ids still differ and both rows are stored.
  auto b = create_warehouse_item(f.store, f.ids, "Pack", "imported_material", "t");
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->warehouse_item_id, b->warehouse_item_id);
  // The four characters of "whi-" and the 16 clock digits make 20, so this compares the part that
  // comes from the clock; the difference found above must lie in the random digits after it.
  EXPECT_EQ(a->warehouse_item_id.substr(0, 20), b->warehouse_item_id.substr(0, 20));
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM warehouse_items"), "2");

  // A repeating random source gives the same id again: refused, not lost silently.
  IdSource same = frozen_ids("\x01\x02\x03\x04");
  // One id uses up this four-byte pattern, so the next call starts it again and, with the clock
  // standing still, forms the identical id.
  ASSERT_TRUE(create_warehouse_item(f.store, same, "X", "imported_material", "t").has_value());
  auto clash = create_warehouse_item(f.store, same, "Y", "imported_material", "t");
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().is<BdlError::Database>());

  for (auto [name, kind, reason] : {std::tuple{" \t\u3000", "imported_material", "warehouse display name"},
                                    std::tuple{"", "imported_material", "warehouse display name"},
                                    std::tuple{"P", "Imported_material", "warehouse item kind"},
                                    std::tuple{"P", "material", "warehouse item kind"}}) {
    auto r = create_warehouse_item(f.store, f.ids, name, kind, "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("invalid download event: ") + reason);
  }
  auto before_1970 = std::make_shared<support::ManualClock>(support::SystemTime{std::chrono::seconds(-5)});
  // Borrows the fixture's random source, leaving the clock's negative reading as the only reason
  // to refuse the item.
  auto old = create_warehouse_item(f.store, IdSource{before_1970, f.ids.random}, "P", "imported_material", "t");
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(old.error().is<BdlError::Database>());
  // Three rows are a, b and "X"; the clash, the four bad inputs and the early clock added none.
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM warehouse_items"), "3");
}

TEST(WarehouseItems, ListingOrdersCopiesAndDerivesStates) {
  Fixture f;
  auto empty = list_warehouse_items(f.store, M::generate_vpm);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto item = f.item();
  const auto bare = f.item("Bare");
  f.artifact(sha('a'));
  f.artifact(sha('b'));
  f.artifact(sha('c'));
  ASSERT_TRUE(set_artifact_verdict(f.store, sha('b'), ArtifactInspectionState::inspected, "t", std::nullopt));
  // Content b passes through inspected to admitted, c goes straight to rejected and a stays
  // untrusted, so the three copies cover the clean, quarantined and pending states.
  ASSERT_TRUE(set_artifact_verdict(f.store, sha('b'), ArtifactInspectionState::admitted, "t", std::nullopt));
  ASSERT_TRUE(set_artifact_verdict(f.store, sha('c'), ArtifactInspectionState::rejected, "t", "bad"));
  // The copies go in as b.zip, A.zip, a.zip, so insertion order can't pass for path order.
  // Byte-wise, 'A' (0x41) comes before 'a' (0x61), which comes before 'b' (0x62).
  ASSERT_TRUE(f.copy(item, sha('a'), "b.zip"));
  ASSERT_TRUE(f.copy(item, sha('b'), "A.zip"));
  ASSERT_TRUE(f.copy(item, sha('c'), "a.zip"));

  auto list = list_warehouse_items(f.store, M::generate_vpm);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // Items are listed by id, and these two ids differ only in their random digits, so the cards are
  // matched by id instead of assuming which item was created first.
  const auto& card = (*list)[0].warehouse_item_id == item ? (*list)[0] : (*list)[1];
  const auto& bare_card = (*list)[0].warehouse_item_id == item ? (*list)[1] : (*list)[0];
  EXPECT_EQ(bare_card.warehouse_item_id, bare);
  EXPECT_TRUE(bare_card.artifacts.empty());
  ASSERT_EQ(card.artifacts.size(), 3u);
  EXPECT_EQ(card.artifacts[0].relative_path, "A.zip");
  EXPECT_EQ(card.artifacts[0].state, WarehouseArtifactState::clean);
  EXPECT_EQ(card.artifacts[1].relative_path, "a.zip");
  EXPECT_EQ(card.artifacts[1].state, WarehouseArtifactState::quarantined);
  EXPECT_EQ(card.artifacts[2].relative_path, "b.zip");
  EXPECT_EQ(card.artifacts[2].state, WarehouseArtifactState::pending);
  EXPECT_EQ(card.artifact_mode, std::nullopt);
  EXPECT_EQ(card.effective_artifact_mode, M::generate_vpm);
  // Without the copies: the same items, each with no artifact.
  auto entries = list_warehouse_entries(f.store, M::generate_vpm);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), list->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    // std::tie makes a tuple of references; binding it to a const reference keeps that tuple alive
    // for the loop body, while e and c still refer to the elements in the two lists.
    const auto& [e, c] = std::tie((*entries)[i], (*list)[i]);
    EXPECT_EQ(std::tie(e.warehouse_item_id, e.display_name, e.folder_name, e.kind, e.created_at),
              std::tie(c.warehouse_item_id, c.display_name, c.folder_name, c.kind, c.created_at));
    EXPECT_EQ(e.effective_artifact_mode, c.effective_artifact_mode);
    EXPECT_TRUE(e.artifacts.empty());
  }

  // The table's own check would refuse the role 'copy', so checks are switched off to plant a bad
  // row. The setting belongs to this store's connection and ends with the test.
  exec_ok(f.store, "PRAGMA ignore_check_constraints = ON");
  exec_ok(f.store, "UPDATE artifact_copies SET role = 'copy' WHERE relative_path = 'b.zip'");
  auto bad = list_warehouse_items(f.store, M::generate_vpm);
  // A single unreadable role fails the whole listing, although the other two copies and the bare
  // item are still readable.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid persisted artifact copy role: copy");
}

TEST(WarehouseItems, DetailShowsMappedProducts) {
  Fixture f;
  const auto item = f.item();
  f.artifact(sha('a'));
  f.artifact(sha('b'));
  ASSERT_TRUE(f.copy(item, sha('a'), "a.zip"));
  ASSERT_TRUE(f.copy(item, sha('a'), "ab.zip"));  // the same content again, next in path order
  ASSERT_TRUE(f.copy(item, sha('b'), "b.zip"));
  // booth:2 is inserted and mapped before booth:1, so the ascending order expected below can't
  // come from insertion order.
  exec_ok(f.store,
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version) VALUES ('booth:2','2','u','complete','sha256:" +
              std::string(64, '0') + "','t','p'), ('booth:1','1','u','complete','sha256:" + std::string(64, '0') +
              "','t','p')");
  exec_ok(f.store, "INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES ('" + sha('a') +
                       "','booth:2','t'), ('" + sha('a') + "','booth:1','t')");
  auto d = get_warehouse_item(f.store, item, M::use_original_unitypackage);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(d->has_value());
  ASSERT_EQ((*d)->artifacts.size(), 3u);
  // Both copies of content a must stay separate entries, each with the full product list.
  // Gathering rows by content hash alone would merge them or split the products between them.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ((*d)->artifacts[i].relative_path, i == 0 ? "a.zip" : "ab.zip");
    EXPECT_TRUE((*d)->artifacts[i].source_correlated);
    EXPECT_EQ((*d)->artifacts[i].mapped_product_ids, (std::vector<std::string>{"booth:1", "booth:2"}));
    EXPECT_EQ((*d)->artifacts[i].suggested_file_name, "f.zip");
  }
  EXPECT_EQ((*d)->artifacts[2].relative_path, "b.zip");
  // Content b has no mapping row, so its copy must still be listed, with an empty product list and
  // no correlation.
  EXPECT_FALSE((*d)->artifacts[2].source_correlated);
  EXPECT_TRUE((*d)->artifacts[2].mapped_product_ids.empty());
  // An unknown id is a successful call with an empty optional: the arrow reaches through the
  // result, and has_value() then asks the optional inside it.
  EXPECT_FALSE(get_warehouse_item(f.store, "whi-none", M::generate_vpm)->has_value());
}

TEST(WarehouseItems, ModesFallBackInOrder) {
  Fixture f;
  const auto item = f.item();
  // Reads the item afresh on each call, so each check sees what is stored now. The fallback passed
  // is generate_vpm and the item's own mode is set to the other value, so the two sources can be
  // told apart.
  auto effective = [&] { return get_warehouse_item(f.store, item, M::generate_vpm)->value(); };
  EXPECT_EQ(effective().effective_artifact_mode, M::generate_vpm);
  ASSERT_TRUE(set_item_artifact_mode(f.store, item, M::use_original_unitypackage).has_value());
  EXPECT_EQ(effective().artifact_mode, M::use_original_unitypackage);
  EXPECT_EQ(effective().effective_artifact_mode, M::use_original_unitypackage);
  // Clearing the item's mode brings the caller's fallback back; the earlier choice leaves no
  // trace.
  ASSERT_TRUE(set_item_artifact_mode(f.store, item, std::nullopt).has_value());
  EXPECT_EQ(effective().artifact_mode, std::nullopt);
  EXPECT_EQ(effective().effective_artifact_mode, M::generate_vpm);
  auto unknown = set_item_artifact_mode(f.store, "whi-x", M::generate_vpm);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown warehouse item whi-x");

  // A default that was never set is an empty optional inside a successful result, distinct from an
  // error.
  EXPECT_EQ(get_global_default_mode(f.store)->has_value(), false);
  EXPECT_EQ(set_global_default_mode(f.store, M::generate_vpm).value(), M::generate_vpm);
  EXPECT_EQ(get_global_default_mode(f.store)->value(), M::generate_vpm);
  ASSERT_TRUE(set_global_default_mode(f.store, M::use_original_unitypackage).has_value());
  EXPECT_EQ(get_global_default_mode(f.store)->value(), M::use_original_unitypackage);
  // Setting the default twice leaves one row under the key, so the second call replaced the value.
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM bdl_meta WHERE key = 'warehouse_global_default_mode'"), "1");
  // Writes an unknown word directly to the table; it is caught when the mode is read and parsed,
  // and isn't treated as an unset default.
  exec_ok(f.store, "UPDATE bdl_meta SET value = 'vpm' WHERE key = 'warehouse_global_default_mode'");
  EXPECT_EQ(get_global_default_mode(f.store).error().message(), "invalid persisted artifact mode: vpm");
}

TEST(ArtifactCopies, AddRefusalsAndOrder) {
  Fixture f;
  const auto item = f.item();
  const auto other = f.item("Other");
  f.artifact(sha('a'));
  auto first = f.copy(item, sha('a'), "x/a.zip");
  // The same content may appear twice in one item as long as the relative paths differ.
  auto second = f.copy(item, sha('a'), "y/a.zip");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->copy_id, second->copy_id);
  EXPECT_TRUE(std::regex_match(first->copy_id, std::regex("cpy-[0-9a-f]{16,}")));
  // A relative path has to be unique only within its item, so another item may use "x/a.zip" too.
  EXPECT_TRUE(f.copy(other, sha('a'), "x/a.zip").has_value());

  auto dup = f.copy(item, sha('a'), "x/a.zip");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "invalid persisted artifact copy: " + item + ":x/a.zip");
  // Both the item and the artifact are unknown here. The error names the item, which pins the
  // order of the two checks.
  auto no_item = f.copy("whi-none", sha('f'), "a.zip");
  ASSERT_FALSE(no_item.has_value());
  EXPECT_EQ(no_item.error().message(), "unknown warehouse item whi-none");
  auto no_artifact = f.copy(item, sha('f'), "a.zip");
  ASSERT_FALSE(no_artifact.has_value());
  EXPECT_EQ(no_artifact.error().message(), "unknown local artifact " + sha('f'));
  // The item and the artifact both exist, so the blank path is the only cause for refusal.
  auto blank = add_artifact_copy(f.store, f.ids, item, sha('a'), "  ", "/w", ArtifactRole::original, "t");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "invalid download event: artifact copy path");

  auto copies = list_artifact_copies(f.store, item);
  ASSERT_TRUE(copies.has_value());
  // Compares whole records through the defaulted equality, so the values returned by the add calls
  // must match the stored rows in each field, including id and creation time.
  EXPECT_EQ(*copies, (std::vector<ArtifactCopy>{*first, *second}));
  EXPECT_TRUE(list_artifact_copies(f.store, "whi-none")->empty());
}

TEST(ArtifactCopies, DeletionCascadesAndForeignKeys) {
  Fixture f;
  const auto item = f.item();
  f.artifact(sha('a'));
  f.artifact(sha('b'));
  auto parent = f.copy(item, sha('a'), "pack.zip");
  auto member = f.copy(item, sha('b'), "pack/inner.txt");
  ASSERT_TRUE(parent && member);
  // The membership row names two copies: the member itself through copy_id and its archive through
  // parent_copy_id. Deleting the first removes the row, while deleting the second is refused as
  // long as the row exists.
  exec_ok(f.store, "INSERT INTO archive_members (copy_id, parent_copy_id, parent_sha256, member_path) VALUES ('" +
                       member->copy_id + "','" + parent->copy_id + "','" + sha('a') + "','inner.txt')");
  exec_ok(f.store, "INSERT INTO archive_expansions (parent_copy_id, parent_sha256, state, updated_at) VALUES ('" +
                       parent->copy_id + "','" + sha('a') + "','expanded','t')");

  // The parent of members is held by the members' foreign key.
  auto held = delete_artifact_copy(f.store, parent->copy_id);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().is<BdlError::Database>());
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM artifact_copies"), "2");

  // Deleting the member copy takes its membership row with it.
  EXPECT_EQ(delete_artifact_copy(f.store, member->copy_id).value(), true);
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM archive_members"), "0");
  // Deleting a copy that is already gone reports false, not an error, so a repeated deletion does
  // no harm.
  EXPECT_EQ(delete_artifact_copy(f.store, member->copy_id).value(), false);
  // With the last membership row gone nothing holds the parent any more, and its expansion row
  // goes with it.
  EXPECT_EQ(delete_artifact_copy(f.store, parent->copy_id).value(), true);
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM archive_expansions"), "0");
  // Deleting the last copy of the content leaves the artifact's own record in place.
  EXPECT_TRUE(get_local_artifact(f.store, sha('a'))->has_value());
}


// A batch answers as the three calls one after another would, each file
// seeing those before it; one refusal leaves nothing of the batch.
TEST(ArtifactCopies, ABatchRecordsAsTheCallsInTurnAndAllOrNothing) {
  Fixture f;
  const std::string item = f.item();
  f.artifact(sha('e'), 2);
  // The verdict is dated "t0" while the batch runs at "t1", so a batch that wrongly judged this
  // artifact again would show in the date as well as in the state.
  ASSERT_TRUE(set_artifact_verdict(f.store, sha('e'), ArtifactInspectionState::rejected, "t0", "bad"));
  // The sizes registered for e and d equal those in the batch below; a different size for known
  // content would be refused, as one of the later cases shows.
  f.artifact(sha('d'), 3);
  const std::vector<LocalCopyRecord> files = {
      {sha('a'), 1, "a.bin", "a.bin", "/w/a.bin"},
      {sha('a'), 1, "again.bin", "sub\\again.bin", "/w/sub/again.bin"},  // the same content a second time
      {sha('e'), 2, "r.bin", "r.bin", "/w/r.bin"},                        // known and rejected
      {sha('d'), 3, "u.bin", "u.bin", "/w/u.bin"},                        // known and untrusted
  };
  // A default IdSource uses the system clock and random source, as this test doesn't depend on
  // particular ids.
  auto copies = record_local_copies(f.store, IdSource{}, item, files, "t1");
  ASSERT_TRUE(copies.has_value()) << copies.error().message();
  ASSERT_EQ(copies->size(), 4u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*copies)[i].relative_path, files[i].relative_path);
    EXPECT_EQ((*copies)[i].stored_path, files[i].stored_path);
    EXPECT_EQ((*copies)[i].role, ArtifactRole::original);
    EXPECT_EQ((*copies)[i].created_at, "t1");
  }
  // What was stored is what came back.
  auto in_path_order = *copies;
  // The batch order is a, sub\again, r, u, but the listing goes by path: a, r, sub\again, u.
  // Sorting a copy by the same field lets the two be compared whole.
  std::ranges::sort(in_path_order, {}, &ArtifactCopy::relative_path);
  EXPECT_EQ(*list_artifact_copies(f.store, item), in_path_order);
  // Content a was new and d was already known but untrusted; both must come out inspected at the
  // batch's time.
  for (char known : {'a', 'd'}) {
    auto a = get_local_artifact(f.store, sha(known));
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->inspection_state, ArtifactInspectionState::inspected);
    EXPECT_EQ((*a)->inspected_at, "t1");
    EXPECT_EQ((*a)->rejection_reason, std::nullopt);
    EXPECT_EQ((*a)->download_id, std::nullopt);
  }
  EXPECT_EQ((*get_local_artifact(f.store, sha('a')))->suggested_file_name, "a.bin");  // the first sighting's name
  EXPECT_EQ((*get_local_artifact(f.store, sha('a')))->first_seen_at, "t1");
  // Content d was registered by the fixture at "t", and meeting it again in the batch must not
  // move its first sighting.
  EXPECT_EQ((*get_local_artifact(f.store, sha('d')))->first_seen_at, "t");
  auto r = get_local_artifact(f.store, sha('e'));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->inspection_state, ArtifactInspectionState::rejected);
  EXPECT_EQ((*r)->inspected_at, "t0");

  // The first three cases start with a valid file b and fail on the second, so there is work to
  // undo. In the last, b is registered before the missing item is noticed, so that registration
  // must be undone too.
  struct Case {
    const char* what;
    std::vector<LocalCopyRecord> files;
    std::string item;
    std::string error;
  } cases[] = {
      {"a path used before", {{sha('b'), 1, "b", "b", "/w/b"}, {sha('c'), 1, "c", "a.bin", "/w/c"}}, item,
       "artifact copy"},
      {"a size other than the one recorded", {{sha('b'), 1, "b", "b", "/w/b"}, {sha('a'), 9, "a", "x", "/w/x"}}, item,
       "artifact size"},
      {"a blank path", {{sha('b'), 1, "b", "b", "/w/b"}, {sha('c'), 1, "c", " ", "/w/c"}}, item, "artifact copy path"},
      {"an unknown item", {{sha('b'), 1, "b", "b", "/w/b"}}, "whi-none", "whi-none"},
  };
  for (const auto& c : cases) {
    auto refused = record_local_copies(f.store, IdSource{}, c.item, c.files, "t2");
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_NE(refused.error().message().find(c.error), std::string::npos) << c.what << ": " << refused.error().message();
    // Four is the number of copies left by the successful batch above; since the cases share one
    // store, each refusal must leave that count as it was.
    EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM artifact_copies"), "4") << c.what;
    // Looks at the artifact table too: rolling back only the copies would leave b registered.
    EXPECT_FALSE(get_local_artifact(f.store, sha('b'))->has_value()) << c.what;
  }
}

// A batch runs with the tables' checks left out; whether it is recorded or
// refused midway, the store's later statements meet them again.
TEST(ArtifactCopies, ABatchLeavesTheChecksInForce) {
  Fixture f;
  const std::string item = f.item();
  const std::vector<LocalCopyRecord> recorded = {{sha('a'), 1, "a", "a", "/w/a"}};
  const std::vector<LocalCopyRecord> refused = {{sha('b'), 1, "b", "b", "/w/b"}, {sha('c'), 1, "c", "a", "/w/c"}};
  // Runs raw SQL on the store's connection, past the functions that would only ever write valid
  // words, so the table's check alone can refuse 'trusted'.
  auto bad_state = [&](char c) {
    return f.store.lock().get().exec(
        "INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) VALUES ('" +
        sha(c) + "', 1, 'trusted', 't')");
  };
  // The item, content a and a fresh path are all valid once the first batch has run, so only the
  // role 'copy' is left to cause a refusal. Call it after that batch, or the missing artifact
  // could be the cause instead.
  auto bad_role = [&](char c) {
    return f.store.lock().get().exec(
        "INSERT INTO artifact_copies (copy_id, artifact_sha256, warehouse_item_id, relative_path, stored_path, role, "
        "created_at) VALUES ('cpy-" +
        std::string(1, c) + "', '" + sha('a') + "', '" + item + "', '" + std::string(1, c) + "', '/w', 'copy', 't')");
  };
  ASSERT_TRUE(record_local_copies(f.store, IdSource{}, item, recorded, "t1").has_value());
  EXPECT_FALSE(bad_state('x').has_value());
  EXPECT_FALSE(bad_role('x').has_value());
  // The second file reuses path "a" from the recorded batch, so this one fails after its first
  // file has been processed, which tests the way out through an error.
  ASSERT_FALSE(record_local_copies(f.store, IdSource{}, item, refused, "t1").has_value());
  EXPECT_FALSE(bad_state('y').has_value());
  EXPECT_FALSE(bad_role('y').has_value());
  // Only content a and its copy remain: the refused batch and the four direct inserts left
  // nothing.
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM local_artifacts"), "1");
  EXPECT_EQ(query_text(f.store, "SELECT count(*) FROM artifact_copies"), "1");
}

// Each copy of a batch takes its own clock reading and the next four bytes
// of the random source, as one add_artifact_copy after another would.
TEST(ArtifactCopies, ABatchTakesIdsAsTheCallsInTurn) {
  Fixture f;
  const std::string item = f.item();
  const std::vector<LocalCopyRecord> files = {
      {sha('a'), 1, "a", "a", "/w/a"}, {sha('b'), 1, "b", "b", "/w/b"}, {sha('c'), 1, "c", "c", "/w/c"}};
  // Takes a fresh source because the fixture's own has already spent its first four bytes on the
  // item's id.
  auto copies = record_local_copies(f.store, frozen_ids(), item, files, "t1");
  ASSERT_TRUE(copies.has_value()) << copies.error().message();
  // 1,700,000,000 s in nanoseconds, then the pattern's bytes ("0123...").
  const std::string clock = "cpy-17979cfe362a0000";
  // Each byte becomes two hex digits: '0' is 0x30, so "0123" gives 30313233. The third id takes
  // "89ab", hence 38396162.
  const std::vector<std::string> want = {clock + "30313233", clock + "34353637", clock + "38396162"};
  std::vector<std::string> got, stored;
  for (const auto& c : *copies) got.push_back(c.copy_id);
  auto listed = list_artifact_copies(f.store, item);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  for (const auto& c : *listed) stored.push_back(c.copy_id);
  EXPECT_EQ(got, want);
  // The paths a, b, c sort in batch order, so the listed ids can be compared with the same
  // sequence.
  EXPECT_EQ(stored, want);
  // A single id from an equal, unused source matches the first of the batch, so both ways of
  // forming ids must stay in step.
  auto one = new_warehouse_id(frozen_ids(), "cpy");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, want[0]);
}

}  // namespace
}  // namespace qor::bdl

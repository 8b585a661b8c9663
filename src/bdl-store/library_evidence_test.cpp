// The library view's whole-table reads and description links.

#include "bdl-store/library_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/products.h"

namespace qor::bdl::library_evidence_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;

// Repeats one character 64 times, so each letter stands for its own artifact content and two calls
// with the same letter name the same artifact. The character need not be a hex digit: one test
// below uses 'z'.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// Splices its arguments into the SQL as they are. extra_cols and extra_vals must therefore each
// begin with a comma, name the same number of columns and values, and carry their own quotes
// around text, as in ", source_category" with ", 'cat'". The id becomes "booth:" plus native, and
// the status is 'complete', so a test that needs a product left out of the library listing has to
// change the status afterwards.
void product(BdlStore& store, const std::string& native, const std::string& extra_cols = "",
             const std::string& extra_vals = "") {
  exec_ok(store,
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version" +
              extra_cols + ") VALUES ('booth:" + native + "','" + native + "','u','complete','h','t','p'" + extra_vals +
              ")");
}

// Builds one item, w1, with an original, a generated copy and an archive member, and a second
// item, w2, with a lone generated copy. Checks what each row takes from the side tables. The
// recorded parent digests start out different from the archive's content and are made to match
// later, so the same rows are seen in both states.
TEST(LibraryEvidence, CopiesWithLineageAndMergedProducts) {
  auto store = memory_store();
  product(store, "1");
  product(store, "2");
  for (char c : {'a', 'b', 'c', 'd'}) {
    ASSERT_TRUE(register_local_artifact(store, {sha(c), 5, std::nullopt, std::nullopt, "t"}));
  }
  exec_ok(store,
          "INSERT INTO warehouse_items (warehouse_item_id, display_name, folder_name, kind, created_at) VALUES "
          "('w1','W','w1','downloaded_material','t'), ('w2','W','w2','downloaded_material','t')");
  exec_ok(store,
          "INSERT INTO artifact_copies (copy_id, artifact_sha256, warehouse_item_id, relative_path, stored_path, "
          "role, created_at) VALUES "
          "('orig','" +
              sha('a') +
              "','w1','a.zip','/a','original','t1'),"
              "('gen','" +
              sha('b') +
              "','w1','a.vpm','/b','generated_vpm','t2'),"
              "('member','" +
              sha('c') +
              "','w1','a/x','/c','original','t3'),"
              "('lone','" +
              sha('d') + "','w2','d.vpm','/d','generated_vpm','t4')");
  // Content a is mapped to booth:2 before booth:1, so a sorted list cannot come from insertion
  // order. gen has its own mapping to booth:2 and takes booth:1 and booth:2 from orig in the same
  // item, which must give two ids and not three. member's content c is left unmapped, and lone
  // shares its item with no original, so it keeps just its own product.
  exec_ok(store,
          "INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES "
          "('" +
              sha('a') + "','booth:2','t'), ('" + sha('a') + "','booth:1','t'), ('" + sha('b') +
              "','booth:2','t'), ('" + sha('d') + "','booth:2','t')");
  exec_ok(store,
          "INSERT INTO product_downloadables (downloadable_id, product_id, anchor_text, first_seen_at, "
          "last_seen_at) VALUES (41,'booth:1','a','t','t')");
  exec_ok(store, "INSERT INTO managed_library_files VALUES (41,'orig','dl','t')");
  // The row marks gen by copy id. The digest beside it is that of content d, not gen's own b, and
  // gen is still expected to read as superseded.
  exec_ok(store, "INSERT INTO superseded_generated_copies VALUES ('gen','" + sha('d') + "','t')");
  // The member was recorded from older archive content; the expansion too.
  exec_ok(store, "INSERT INTO archive_members VALUES ('member','orig','" + sha('d') + "','x')");
  // The state is recorded against digest d while orig holds content a, so it does not describe the
  // present content and expansion_state must come back empty.
  exec_ok(store, "INSERT INTO archive_expansions VALUES ('orig','" + sha('d') + "','expanded',NULL,'t')");

  auto list = list_library_evidence(store);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  // Indexing by position relies on the listing's order: the created_at values t1 to t4 put orig,
  // gen, member and lone at 0 to 3.
  const auto& orig = (*list)[0];
  const auto& gen = (*list)[1];
  const auto& member = (*list)[2];
  const auto& lone = (*list)[3];
  EXPECT_EQ(orig.copy_id, "orig");
  EXPECT_EQ(orig.product_ids.size(), 2u);
  EXPECT_EQ(orig.managed_downloadable_id, 41);
  EXPECT_EQ(orig.expansion_state, std::nullopt);
  EXPECT_EQ(gen.product_ids, (std::vector<std::string>{"booth:1", "booth:2"}));
  EXPECT_TRUE(gen.superseded);
  // Inheritance goes to generated copies alone: member is an original in the same item as orig,
  // yet it gets none of orig's products.
  EXPECT_TRUE(member.product_ids.empty());
  // The parent's downloadable is reported even for a stale member. Just the flag on the next line
  // tells whether the member was taken from the archive's current content.
  EXPECT_EQ(member.archive_parent_downloadable_id, 41);
  EXPECT_FALSE(member.member_of_current_parent);
  EXPECT_EQ(lone.product_ids, std::vector<std::string>{"booth:2"});
  EXPECT_EQ(orig.artifact_state, WarehouseArtifactState::pending);

  // Owners of the managed downloads only; an artifact's verdict reaches its copies.
  exec_ok(store,
          "INSERT INTO product_downloadables (downloadable_id, product_id, anchor_text, first_seen_at, "
          "last_seen_at) VALUES (42,'booth:2','b','t','t')");
  // Downloadable 42 exists but has no row in managed_library_files, so the map must hold 41 alone.
  auto owners = list_managed_downloadable_products(store);
  ASSERT_TRUE(owners.has_value());
  EXPECT_EQ(*owners, (std::unordered_map<std::int64_t, std::string>{{41, "booth:1"}}));
  // The verdict is given to content a, not to a copy. orig's row has to show it on the next read,
  // with the inspection word rejected turned into the warehouse state quarantined.
  ASSERT_TRUE(set_artifact_verdict(store, sha('a'), ArtifactInspectionState::rejected, "t", "bad"));
  list = list_library_evidence(store);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].artifact_state, WarehouseArtifactState::quarantined);

  // Both parent digests now equal orig's content a. That alone turns member_of_current_parent true
  // and makes the expansion state visible; no other column of these rows changes.
  exec_ok(store, "UPDATE archive_members SET parent_sha256 = '" + sha('a') + "'");
  exec_ok(store, "UPDATE archive_expansions SET parent_sha256 = '" + sha('a') + "'");
  list = list_library_evidence(store);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE((*list)[2].member_of_current_parent);
  EXPECT_EQ((*list)[0].expansion_state, "expanded");

  // With its CHECK constraints ignored, SQLite accepts a role outside the two valid words, which
  // makes it possible to reach the reader's own check of the stored value.
  exec_ok(store, "PRAGMA ignore_check_constraints = ON");
  exec_ok(store, "UPDATE artifact_copies SET role = 'copy' WHERE copy_id = 'lone'");
  EXPECT_EQ(list_library_evidence(store).error().message(), "invalid persisted copy_role: copy");
}

// The originals sharing managed content are the whole listing's rows of
// those copies: the managed file's and its archive members' content (a
// stale member's too), never a generated copy, an unmanaged archive's
// members or other content; only they are read.
TEST(LibraryEvidence, OriginalsSharingManagedContent) {
  auto store = memory_store();
  product(store, "1");
  product(store, "2");
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f', '0'}) {
    ASSERT_TRUE(register_local_artifact(store, {sha(c), 5, std::nullopt, std::nullopt, "t"}));
  }
  exec_ok(store,
          "INSERT INTO warehouse_items (warehouse_item_id, display_name, folder_name, kind, created_at) VALUES "
          "('w1','W','w1','downloaded_material','t'), ('w2','W','w2','imported_material','t'),"
          "('w3','W','w3','imported_material','t')");
  std::string copies;
  // Each tuple is copy id, content letter, item, role and creation time. Once m is managed, the
  // managed content is a from m itself, b from mem and c from stale. Originals holding a, b or c
  // belong in the result wherever they are stored; gen has content a but the wrong role, and d, e
  // and f are not managed content.
  for (const auto& [copy, digest, item, role, created] : std::vector<std::tuple<std::string, char, std::string, std::string, std::string>>{
           {"m", 'a', "w1", "original", "t5"},        // the managed file
           {"dup", 'a', "w2", "original", "t1"},      // its content elsewhere, created earlier
           {"gen", 'a', "w2", "generated_vpm", "t2"},
           {"mem", 'b', "w1", "original", "t6"},      // a member of the managed archive
           {"memdup", 'b', "w3", "original", "t7"},
           {"stale", 'c', "w1", "original", "t6"},    // a member taken from older content
           {"staledup", 'c', "w3", "original", "t3"},
           {"zip", 'd', "w2", "original", "t4"},      // an archive nobody manages
           {"zipmem", 'e', "w2", "original", "t4"},
           {"zipmemdup", 'e', "w3", "original", "t4"},
           {"other", 'f', "w3", "original", "t8"},
       }) {
    // Puts a comma before every tuple but the first, so the text can follow VALUES directly. The
    // copy id also serves as the relative path and, after a slash, as the stored path, which keeps
    // the paths distinct.
    copies += std::string(copies.empty() ? "" : ",") + "('" + copy + "','" + sha(digest) + "','" + item + "','" +
              copy + "','/" + copy + "','" + role + "','" + created + "')";
  }
  exec_ok(store,
          "INSERT INTO artifact_copies (copy_id, artifact_sha256, warehouse_item_id, relative_path, stored_path, "
          "role, created_at) VALUES " + copies);
  exec_ok(store,
          "INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES ('" + sha('a') +
              "','booth:2','t'), ('" + sha('a') + "','booth:1','t'), ('" + sha('b') + "','booth:1','t')");
  // Copies and mappings exist by now but no file is managed, so there is no content to share and
  // the result is an empty list, not an error.
  EXPECT_TRUE(list_originals_sharing_managed_content(store).value().empty());

  exec_ok(store,
          "INSERT INTO product_downloadables (downloadable_id, product_id, anchor_text, first_seen_at, "
          "last_seen_at) VALUES (41,'booth:1','a','t','t')");
  exec_ok(store, "INSERT INTO managed_library_files VALUES (41,'m','dl','t')");
  // mem was taken from m's present content a. stale records digest 0, which no copy holds, but it
  // is still a member of a managed file, so its content c counts. zipmem belongs to zip, which
  // gets no managed row.
  exec_ok(store, "INSERT INTO archive_members VALUES ('mem','m','" + sha('a') + "','x'), ('stale','m','" + sha('0') +
                     "','y'), ('zipmem','zip','" + sha('d') + "','z')");
  exec_ok(store, "INSERT INTO archive_expansions VALUES ('m','" + sha('a') + "','expanded',NULL,'t')");
  exec_ok(store, "INSERT INTO superseded_generated_copies VALUES ('gen','" + sha('0') + "','t')");

  const auto whole = list_library_evidence(store).value();
  // Returns the row by value. The result of find is dereferenced without a check, so the id asked
  // for must be one of the copies inserted above.
  const auto row_of = [&](const std::string& copy) {
    return *std::ranges::find(whole, copy, &LibraryCopyEvidence::copy_id);
  };
  auto shared = list_originals_sharing_managed_content(store);
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  std::vector<LibraryCopyEvidence> expected;
  // The order is created_at, then copy id: dup t1, staledup t3, m t5, mem and stale both t6 and so
  // ordered by id, memdup t7. The rows are taken from the whole listing and compared with the
  // defaulted equality, so every field has to agree and not just the ids.
  for (const char* copy : {"dup", "staledup", "m", "mem", "stale", "memdup"}) expected.push_back(row_of(copy));
  EXPECT_EQ(*shared, expected);
  EXPECT_EQ(row_of("m").expansion_state, "expanded");
  EXPECT_EQ(row_of("dup").product_ids, (std::vector<std::string>{"booth:1", "booth:2"}));

  // A bad copy fails the listing where it is read, and only there.
  exec_ok(store, "PRAGMA ignore_check_constraints = ON");
  // other holds content f, which nothing managed shares, so its bad role goes unread and the
  // result stays the same.
  exec_ok(store, "UPDATE artifact_copies SET role = 'copy' WHERE copy_id = 'other'");
  EXPECT_EQ(list_originals_sharing_managed_content(store).value(), expected);
  // gen is left out of the result for its role, but it shares content a with the managed file. Its
  // row is therefore read and its role parsed, and the bad word fails the whole listing.
  exec_ok(store, "UPDATE artifact_copies SET role = 'copy' WHERE copy_id = 'gen'");
  EXPECT_EQ(list_originals_sharing_managed_content(store).error().message(), "invalid persisted copy_role: copy");
}

// 5000 copies created in an order other than the rows', some generated, one
// managed, two artifacts of which one is mapped.
void many_copies(BdlStore& store) {
  product(store, "1");
  // One transaction spans all the inserts; without it each statement would commit on its own.
  exec_ok(store, "BEGIN");
  for (char c : {'a', 'b'}) {
    exec_ok(store, "INSERT INTO local_artifacts VALUES ('" + sha(c) + "',5,NULL,'admitted',NULL,NULL,NULL,'t')");
  }
  exec_ok(store, "INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES ('" + sha('a') +
                     "','booth:1','t')");
  // Makes the fifty items w0 to w49. The copies pick theirs with i % 50, so these rows have to be
  // in place first.
  exec_ok(store,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
          "INSERT INTO warehouse_items SELECT 'w' || i, 'W', 'w' || i, 'downloaded_material', NULL, 't' FROM n");
  exec_ok(store,
          "INSERT INTO product_downloadables (downloadable_id, product_id, anchor_text, first_seen_at, "
          "last_seen_at) VALUES (41,'booth:1','a','t','t')");
  // Created in an order other than the rows', some generated, one managed.
  exec_ok(store,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
          "INSERT INTO artifact_copies SELECT 'c' || i, CASE WHEN i % 3 THEN '" + sha('a') + "' ELSE '" + sha('b') +
              "' END, 'w' || (i % 50), 'p' || i, '/s', CASE WHEN i % 7 THEN 'original' ELSE 'generated_vpm' END, "
              "'t' || ((i * 7919) % 5000) FROM n");
  // Copy 4990 is an original, since 4990 % 7 is 6, and has the mapped content a, since 4990 % 3 is
  // 1. The creation times are a permutation, as 7919 and 5000 share no factor: copy 1 gets t2919
  // and this one t810, so no two copies tie.
  exec_ok(store, "INSERT INTO managed_library_files VALUES (41,'c4990','d','t')");
  exec_ok(store, "COMMIT");
}

// A large list fails at its first bad copy in storage order, with that
// copy's error, and on a bad side-table value even when no copy uses it.
TEST(LibraryEvidence, LargeListFailsAsItsFirstBadRow) {
  testing::TempDir dir;
  auto opened = open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
  ASSERT_TRUE(opened);
  BdlStore& store = *opened;
  many_copies(store);
  exec_ok(store, "PRAGMA ignore_check_constraints = ON");
  // The two bad rows tell storage order from listing order. c4800 was created at t1200 and c3000
  // at t2000, so going by creation time 'late' would be met first. The expected error names
  // 'early', from the copy that was inserted first.
  exec_ok(store, "UPDATE artifact_copies SET role = 'late' WHERE copy_id = 'c4800'");
  exec_ok(store, "UPDATE artifact_copies SET role = 'early' WHERE copy_id = 'c3000'");
  auto whole = list_library_evidence(store);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "invalid persisted copy_role: early");

  // Both copies were originals to begin with (3000 % 7 is 4, 4800 % 7 is 5), so this restores
  // their roles, and the full count on the next line shows that nothing else stands in the way.
  exec_ok(store, "UPDATE artifact_copies SET role = 'original' WHERE role IN ('late', 'early')");
  ASSERT_EQ(list_library_evidence(store).value().size(), 5000u);
  product(store, "2");
  // This artifact gets a mapping but no copy, so no row of the listing could carry its product id.
  exec_ok(store, "INSERT INTO local_artifacts VALUES ('" + sha('z') + "',5,NULL,'admitted',NULL,NULL,NULL,'t')");
  exec_ok(store, "INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES ('" + sha('z') +
                     "', 'booth:2', 't')");
  // The next update points the mapping at a product id that does not exist, which foreign key
  // enforcement would refuse.
  exec_ok(store, "PRAGMA foreign_keys = OFF");
  exec_ok(store,
          "UPDATE artifact_mappings SET product_id = CAST(x'626f6f74683aff' AS TEXT) WHERE product_id = 'booth:2'");
  // The cast to TEXT keeps the bytes unchecked, and ff cannot occur in UTF-8. The whole listing
  // must fail on it although the mapping belongs to no listed copy.
  auto bad = list_library_evidence(store);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid UTF-8"), std::string::npos) << bad.error().message();
}

// 6,000 products over a rowid span with a gap, written out of id order,
// with and without each listed text, some not complete, some with
// variations and library types.
void many_products(BdlStore& store) {
  exec_ok(store, "BEGIN");
  exec_ok(store,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6500) "
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version, title, shop_name, variant_name, source_category, availability, subproducts) "
          "SELECT 'booth:' || ((i * 7919) % 6500), i, 'u', CASE WHEN i % 19 THEN 'complete' ELSE 'missing' END, "
          "'h', 't', 'p', CASE WHEN i % 5 THEN 'T' || i END, 'S' || (i % 7), CASE WHEN i % 11 = 0 THEN 'V' END, "
          "CASE WHEN i % 13 = 0 THEN 'cat' || (i % 3) END, CASE WHEN i % 2 THEN 'https://schema.org/InStock' END, "
          "CASE WHEN i % 17 = 0 THEN '[{},{}]' END FROM n");
  // The table was empty, so the rowids run with i from 1 to 6500, and this leaves 6000 rows. The
  // ids do not follow the rowids: row 1 is booth:1419 and row 2 booth:2838. The memberships below
  // are selected from products after the delete, so they refer to rows that remain.
  exec_ok(store, "DELETE FROM products WHERE rowid BETWEEN 2000 AND 2499");
  exec_ok(store,
          "INSERT INTO product_library_memberships SELECT product_id, 'bought', 't', 't' FROM products "
          "WHERE rowid % 3 = 0");
  // Multiples of 3 are bought and multiples of 4 are gifts, so a row such as rowid 12 has both
  // types, while rowid 1 has none.
  exec_ok(store,
          "INSERT INTO product_library_memberships SELECT product_id, 'gifts', 't', 't' FROM products "
          "WHERE rowid % 4 = 0");
  exec_ok(store, "COMMIT");
}

// A large product table fails where a row read anywhere in it fails its
// checks, and on a bad membership row.
TEST(LibraryEvidence, LargeProductTableFailsAsItsBadRows) {
  testing::TempDir dir;
  auto opened = open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
  ASSERT_TRUE(opened);
  BdlStore& store = *opened;
  many_products(store);
  // Tries the first rowid, one past the gap and the last, so a bad row has to be noticed wherever
  // it lies in the table. Each row gets a valid title back before the next turn, so each failure
  // comes from that turn's row alone.
  for (const char* rowid : {"1", "3210", "6500"}) {
    exec_ok(store, std::string("UPDATE products SET title = CAST(x'ff' AS TEXT), status = 'complete' WHERE rowid = ") +
                       rowid);
    auto whole = list_library_products(store);
    ASSERT_FALSE(whole.has_value()) << rowid;
    EXPECT_EQ(whole.error().message(), "BDL store failed: product row fails its checks") << rowid;
    exec_ok(store, std::string("UPDATE products SET title = 'T' WHERE rowid = ") + rowid);
  }
  auto good = list_library_products(store);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  // Rows whose number is a multiple of 19 are 'missing'. That leaves 316 of them after the delete,
  // so 5684 of the 6000 products should be listed.
  EXPECT_EQ(std::to_string(good->rows.size()),
            query_text(store, "SELECT COUNT(*) FROM products WHERE status = 'complete'"));
  // The rows hold references to their text, which view resolves through the listing. The order is
  // that of the id as text, so booth:1000 comes before booth:30.
  EXPECT_TRUE(std::ranges::is_sorted(good->rows, {}, [&](const auto& r) { return good->view(r.product_id); }));
  exec_ok(store, "PRAGMA foreign_keys = OFF");
  // The products are all valid again, so the failure has to come from the membership read and
  // carry its own message.
  exec_ok(store, "INSERT INTO product_library_memberships VALUES (CAST(x'ff' AS TEXT), 'bought', 't', 't')");
  auto whole = list_library_products(store);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "BDL store failed: membership row fails its checks");
}

TEST(LibraryEvidence, ProductTables) {
  auto store = memory_store();
  product(store, "1", ", subproducts, source_category", ", '[{},{}]', 'cat'");
  product(store, "2");
  auto counts = list_product_subproduct_counts(store);
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(*counts, (std::unordered_map<std::string, std::uint32_t>{{"booth:1", 2}, {"booth:2", 0}}));
  auto cats = list_product_categories(store).value();
  EXPECT_EQ(cats["booth:1"], "cat");
  EXPECT_EQ(cats["booth:2"], std::nullopt);

  // An empty list is stored as a row holding "[]". The second call for the same product must
  // replace targets, hash and time together, which the concatenated query checks at once. The
  // quote inside the second target must be escaped in the stored JSON and come back unescaped.
  ASSERT_TRUE(store_description_links(store, "booth:1", {}, "h1", "t1").has_value());
  EXPECT_EQ(query_text(store, "SELECT target_ids FROM product_description_links"), "[]");
  ASSERT_TRUE(store_description_links(store, "booth:1", {"booth:9", "booth:\"3"}, "h2", "t2").has_value());
  EXPECT_EQ(query_text(store, "SELECT target_ids || content_hash || observed_at FROM product_description_links"),
            R"(["booth:9","booth:\"3"]h2t2)");
  EXPECT_EQ(list_description_links(store).value()["booth:1"], (std::vector<std::string>{"booth:9", "booth:\"3"}));
  // booth:5 has no products row, so the write fails as a database error even though its target
  // list is empty.
  EXPECT_TRUE(store_description_links(store, "booth:5", {}, "h", "t").error().is<BdlError::Database>());

  exec_ok(store,
          "INSERT INTO product_library_memberships VALUES ('booth:1','gifts','t','t'), "
          "('booth:1','bought','t','t'), ('booth:1','free_downloads','t','t')");
  // The three words were inserted as gifts, bought, free_downloads, so the ascending order has to
  // come from the read.
  EXPECT_EQ(list_product_library_types(store, "booth:1").value(),
            (std::vector<std::string>{"bought", "free_downloads", "gifts"}));
  EXPECT_TRUE(list_product_library_types(store, "booth:2")->empty());
}

// Checks the reported total and the number of entries apart, so a listing cut short that still
// reported the full total would not pass.
TEST(LibraryEvidence, UnfilteredCatalogListsEveryProduct) {
  auto store = memory_store();
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(upsert_product_observation(store, testing::observation(std::to_string(i + 1))).has_value());
  }
  auto all = list_all_catalog_products(store);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->total, 205u);
  EXPECT_EQ(all->entries.size(), 205u);
}

// Flattens a summary into one string, so that a single comparison covers many fields and a
// mismatch prints both sides. Present optional text is quoted and absent text is a bare dash,
// which keeps an empty string apart from no value.
std::string described(const CatalogProductSummary& s) {
  std::string out;
  auto add = [&](const std::optional<std::string>& t) { out += (t ? "'" + *t + "'" : std::string("-")) + "|"; };
  out += s.product_id + "|";
  for (const auto* t : {&s.title, &s.library_type, &s.shop_name, &s.variant_name, &s.image_url, &s.availability_raw}) {
    add(*t);
  }
  if (s.price) {
    out += s.price->amount + "|" + s.price->currency + "|";
    add(s.price->high);
  }
  for (const auto& url : s.image_urls) out += url + ",";
  for (const auto& type : s.entity_types) out += type + ",";
  out += std::to_string(s.imported_artifacts) + "|" + std::to_string(static_cast<int>(s.availability_status)) + "|" +
         std::to_string(s.entity_count);
  return out;
}

// The library's one read of every product agrees with the reads it stands
// for: the complete products in id order (rows written out of order), their
// categories, variation counts and types, and the full summaries by rowid;
// a row the summary refuses fails it as it fails the unfiltered catalog.
TEST(LibraryEvidence, LibraryProductsAgreeWithTheTablesTheyStandFor) {
  auto store = memory_store();
  product(store, "30", ", title, shop_name, availability, price_amount, price_currency, image_urls, subproducts",
          ", 'Dress', 'Shop', 'https://schema.org/InStock', '500', 'JPY', '[\"https://i/1\"]', "
          "'[{\"price_amount\":\"900\"},{}]'");
  product(store, "4", ", source_category, variant_name", ", 'cat', 'Blue'");
  product(store, "200");
  // booth:200 keeps its membership but is no longer complete, so it must not appear. The remaining
  // ids sort as text to booth:1000, booth:30, booth:4, which are rowids 4, 1 and 2.
  exec_ok(store, "UPDATE products SET status = 'missing' WHERE product_id = 'booth:200'");
  product(store, "1000");
  exec_ok(store,
          "INSERT INTO product_library_memberships VALUES ('booth:4','gifts','t','t'), ('booth:4','bought','t','t'), "
          "('booth:200','bought','t','t'), ('booth:1000','free_downloads','t','t')");
  exec_ok(store,
          "INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) VALUES ('" +
              sha('a') + "', 1, 'admitted', 't')");
  exec_ok(store, "INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES ('" + sha('a') +
                     "', 'booth:30', 't')");

  auto listed = list_library_products(store);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  auto all = list_all_catalog_products(store).value();
  auto cats = list_product_categories(store).value();
  auto counts = list_product_subproduct_counts(store).value();
  auto types = list_all_product_library_types(store).value();
  ASSERT_EQ(listed->rows.size(), all.entries.size());
  std::vector<std::int64_t> rowids;
  for (std::size_t i = 0; i < listed->rows.size(); ++i) {
    const auto& row = listed->rows[i];
    const auto& want = all.entries[i];
    EXPECT_EQ(listed->id(i), want.product_id);
    EXPECT_EQ(listed->optional(row.title), want.title);
    EXPECT_EQ(listed->optional(row.shop_name), want.shop_name);
    EXPECT_EQ(listed->optional(row.variant_name), want.variant_name);
    EXPECT_EQ(row.availability_status, want.availability_status);
    EXPECT_EQ(listed->optional(row.source_category), cats.at(want.product_id));
    EXPECT_EQ(row.variant_count, counts.at(want.product_id));
    const auto got = listed->types(i);
    // The table read has no key for a product without memberships. Indexing the map then yields an
    // empty list, which is what booth:30 must show here.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), types[want.product_id]) << want.product_id;
    rowids.push_back(row.rowid);
  }
  // Asking for rowids 2, 1, 4 instead of the listed 4, 1, 2 shows that the summaries come back in
  // the order requested. The loop below therefore compares summary i with the entry counted from
  // the end.
  std::reverse(rowids.begin(), rowids.end());
  auto summaries = read_catalog_summaries(store, rowids);
  ASSERT_TRUE(summaries.has_value()) << summaries.error().message();
  ASSERT_EQ(summaries->size(), all.entries.size());
  for (std::size_t i = 0; i < all.entries.size(); ++i) {
    EXPECT_EQ(described((*summaries)[i]), described(all.entries[all.entries.size() - 1 - i]));
  }

  // An image list must hold strings, so the number in it makes the row invalid. The library
  // listing refuses the row just as the catalog does. Each broken value is restored before the
  // next one, so each failure has a single cause.
  exec_ok(store, "UPDATE products SET image_urls = '[1]' WHERE product_id = 'booth:4'");
  EXPECT_FALSE(list_all_catalog_products(store).has_value());
  EXPECT_FALSE(list_library_products(store).has_value());
  exec_ok(store, "UPDATE products SET image_urls = NULL WHERE product_id = 'booth:4'");
  // Leaves booth:30 with a price amount but no currency, a pair that both reads must refuse.
  exec_ok(store, "UPDATE products SET price_currency = NULL WHERE product_id = 'booth:30'");
  EXPECT_FALSE(list_all_catalog_products(store).has_value());
  EXPECT_FALSE(list_library_products(store).has_value());
  exec_ok(store, "UPDATE products SET price_currency = 'JPY' WHERE product_id = 'booth:30'");
  EXPECT_TRUE(list_library_products(store).has_value());
  // booth:200 is not complete and so is not listed, yet its malformed variation list still fails
  // the library read, as it fails the count over all products.
  exec_ok(store, "UPDATE products SET subproducts = '[' WHERE product_id = 'booth:200'");
  EXPECT_FALSE(list_product_subproduct_counts(store).has_value());
  EXPECT_FALSE(list_library_products(store).has_value());
}

// Each stored form of a subproduct list counts as SQLite's json_array_length
// counts it (absent and empty lists too), and a list it cannot read fails the
// read with SQLite's own error, even after an earlier row failed its checks.
TEST(LibraryEvidence, LibraryProductVariationCountsAreSqlitesCounts) {
  auto store = memory_store();
  // Just the top-level elements of an array count, so [1,[2,3],"x"] gives 3. An object gives 0,
  // and so does a JSON string whose text happens to look like an array.
  const std::vector<std::pair<const char*, std::uint32_t>> forms{
      {"NULL", 0}, {"'[]'", 0}, {"' [ ] '", 0}, {"'[{}]'", 1}, {"'{}'", 0}, {"'[1,[2,3],\"x\"]'", 3}, {"'\"[]\"'", 0}};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // The native ids run from 10 to 16, all two digits, so their text order is the order of forms
    // and row i can be compared with form i.
    product(store, std::to_string(10 + i), ", subproducts", std::string(", ") + forms[i].first);
  }
  auto listed = list_library_products(store);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  auto counts = list_product_subproduct_counts(store).value();
  ASSERT_EQ(listed->rows.size(), forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    EXPECT_EQ(listed->rows[i].variant_count, forms[i].second) << forms[i].first;
    EXPECT_EQ(listed->rows[i].variant_count, counts.at(std::string(listed->id(i)))) << forms[i].first;
  }

  // booth:10 is first in id order and fails the row checks on its title; booth:16 is last and
  // holds JSON that breaks off. The equal messages show that the JSON error wins over the earlier
  // bad row.
  exec_ok(store, "UPDATE products SET title = CAST(x'ff' AS TEXT) WHERE product_id = 'booth:10'");
  exec_ok(store, "UPDATE products SET subproducts = '[1,' WHERE product_id = 'booth:16'");
  auto failed = list_library_products(store);
  ASSERT_FALSE(failed.has_value());
  auto sqlite_failed = list_product_subproduct_counts(store);
  ASSERT_FALSE(sqlite_failed.has_value());
  EXPECT_EQ(failed.error().message(), sqlite_failed.error().message());
}

}  // namespace
}  // namespace qor::bdl

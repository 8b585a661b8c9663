// Entry metadata edits: revisions, replayed and conflicting commands, and
// the command checks.

#include "bdl-store/entry_metadata.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/warehouse.h"

namespace qor::bdl::entry_metadata_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;

// 16 prefix characters and 64 digits, the 80 that the thumbnail check asks for.
const std::string kThumb = "qor-img://local/" + std::string(64, 'c');

// A store with one imported entry, one downloaded entry and one product, so each test can reach
// both the accepted and the refused kinds.
struct Fixture {
  BdlStore store = memory_store();
  IdSource ids;
  std::string entry, downloaded;
  Fixture() {
    entry = create_warehouse_item(store, ids, "Local", "imported_material", "t")->warehouse_item_id;
    downloaded = create_warehouse_item(store, ids, "Down", "downloaded_material", "t")->warehouse_item_id;
    // Written straight into the table so that the update's product lookup finds booth:7; booth:8
    // stays unknown.
    exec_ok(store,
            "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, "
            "observed_at, processor_version) VALUES ('booth:7','7','u','complete','h','t','p')");
  }
  // A request that passes the checks when rev is the entry's current revision. Tests change single
  // fields of it.
  LibraryEntryMetadataUpdate edit(std::uint64_t rev, std::string name = "Name") const {
    return LibraryEntryMetadataUpdate{"0.1", entry, rev, std::move(name), "booth:7", kThumb};
  }
};

// Follows one entry from revision 0 to 2, then sends the first command again in three forms:
// unchanged, against an extended stored result, and with another name.
TEST(EntryMetadata, RevisionsReplayAndConflicts) {
  Fixture f;
  auto before = get_library_entry_metadata(f.store, f.entry);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, (LibraryEntryMetadata{"0.1", f.entry, 0, "Local", std::nullopt, std::nullopt}));
  // Creating an entry writes no metadata row, so the list stays empty until an edit.
  EXPECT_TRUE(list_edited_entry_metadata(f.store)->empty());

  // The outer spaces must survive: a blank name is refused, but an accepted one is not trimmed.
  auto first = update_entry_metadata(f.store, f.edit(0, "  Named  "), "c1", "t1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (LibraryEntryMetadata{"0.1", f.entry, 1, "  Named  ", "booth:7", kThumb}));
  EXPECT_EQ(query_text(f.store, "SELECT display_name FROM warehouse_items WHERE warehouse_item_id='" + f.entry + "'"),
            "  Named  ");

  // The entry is at revision 1 now, so a new command that expects 0 is out of date.
  auto stale = update_entry_metadata(f.store, f.edit(0, "Other"), "c2", "t2");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "invalid download event: metadata_conflict");

  // Only the product is reset; the request still carries the thumbnail.
  auto cleared = f.edit(1, "Second");
  cleared.product_id.reset();
  auto second = update_entry_metadata(f.store, cleared, "c3", "t3");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(second->product_id, std::nullopt);

  // The first command again: its stored, older result; nothing changes.
  auto replay = update_entry_metadata(f.store, f.edit(0, "  Named  "), "c1", "t9");
  // The time t9 differs from t1 but is not part of the fingerprint, so this counts as the same
  // request.
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(*replay, *first);
  // The replay returned revision 1 while the table keeps 2.
  EXPECT_EQ(get_library_entry_metadata(f.store, f.entry)->revision, 2u);
  // A stored result with a member this version does not know still replays.
  exec_ok(f.store, "UPDATE library_entry_metadata_commands SET result_json = "
                   "json_insert(result_json, '$.editedBy', json('[1,{\"a\":2}]')) WHERE command_id = 'c1'");
  // The added member holds an array with a nested object, so the decoder has to read past a whole
  // structure before dropping it.
  auto extended = update_entry_metadata(f.store, f.edit(0, "  Named  "), "c1", "t9");
  ASSERT_TRUE(extended.has_value()) << extended.error().message();
  EXPECT_EQ(*extended, *first);
  // Same command id with another name: the fingerprints differ, and the journal check refuses it
  // before revisions are compared.
  auto other = update_entry_metadata(f.store, f.edit(0, "Changed"), "c1", "t9");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "invalid download event: metadata_conflict");

  auto listed = list_edited_entry_metadata(f.store);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<LibraryEntryMetadata>{*second});
}

// Each invalid request differs from a valid one in a single field, so the refusal can only come
// from that field.
TEST(EntryMetadata, CommandChecks) {
  Fixture f;
  std::string name500;
  // 250 pairs give 500 characters but 750 bytes in UTF-8, which shows that the limit counts
  // characters.
  for (int i = 0; i < 250; ++i) name500 += "aé";
  auto with = [&](auto change) {
    auto u = f.edit(0);
    change(u);
    return u;
  };
  using U = LibraryEntryMetadataUpdate;
  // Includes the near misses: a name of only spaces and U+3000, the control character U+0085, 501
  // characters, a revision one above the limit, a product without digits, and 63 or 65 thumbnail
  // digits.
  const std::vector<U> invalid = {
      with([](U& u) { u.schema_version = "0.2"; }),
      with([](U& u) { u.entry_id = "a b"; }),
      with([](U& u) { u.display_name = " \u3000 "; }),
      with([](U& u) { u.display_name = "a\tb"; }),
      with([](U& u) { u.display_name = "a\nb"; }),
      with([](U& u) { u.display_name = "a\u0085b"; }),
      with([&](U& u) { u.display_name = name500 + "x"; }),
      with([](U& u) { u.expected_revision = 9007199254740991ull; }),
      with([](U& u) { u.product_id = "booth:"; }),
      with([](U& u) { u.thumbnail_ref = "qor-img://local/" + std::string(64, 'C'); }),
      with([](U& u) { u.thumbnail_ref = "qor-img://local/" + std::string(63, 'c'); }),
      with([](U& u) { u.thumbnail_ref = "qor-img://local/" + std::string(65, 'c'); }),
  };
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    auto r = update_entry_metadata(f.store, invalid[i], "c", "t");
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error().message(), "invalid download event: invalid_params") << "case " << i;
  }
  EXPECT_EQ(update_entry_metadata(f.store, f.edit(0), "", "t").error().message(),
            "invalid download event: invalid_params");
  // Reuses the command id "c" of the refused requests. It succeeds only because none of them
  // reached the journal; a stored fingerprint would make this a conflict.
  auto long_name = update_entry_metadata(f.store, f.edit(0, name500), "c", "t");
  ASSERT_TRUE(long_name.has_value()) << long_name.error().message();

  // Expects revision 1, left by the long name. With 0 the revision check would answer first and
  // the product would not be looked up.
  auto unknown_product = f.edit(1);
  unknown_product.product_id = "booth:8";
  auto r = update_entry_metadata(f.store, unknown_product, "c2", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "artifact mapping target booth:8 was never observed by the pipeline");
  // The product is checked before either table is written, so the name is still the earlier one.
  EXPECT_EQ(get_library_entry_metadata(f.store, f.entry)->display_name, name500);

  auto down = f.edit(0);
  down.entry_id = f.downloaded;
  EXPECT_EQ(update_entry_metadata(f.store, down, "c3", "t").error().message(),
            "invalid download event: entry_not_local");
  EXPECT_EQ(get_library_entry_metadata(f.store, f.downloaded).error().message(),
            "invalid download event: entry_not_local");
  // This id passes the identifier rule and fails for want of a row; "a b" below is refused before
  // any query.
  EXPECT_EQ(get_library_entry_metadata(f.store, "whi-none").error().message(), "unknown warehouse item whi-none");
  EXPECT_EQ(get_library_entry_metadata(f.store, "a b").error().message(), "invalid download event: invalid_params");
}

}  // namespace
}  // namespace qor::bdl

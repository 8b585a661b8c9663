// Managed library files: adoption, rebinding with its conflicts, superseded
// generated copies and the search by downloadable address.

#include "bdl-store/managed_files.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/download_events.h"

namespace qor::bdl::managed_files_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;

// Repeats one character 64 times after the prefix, the length of a SHA-256 in hex, so each letter
// gives a distinct, readable content hash.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// Each test builds its own in-memory store. Both downloadables belong to booth:7, so every mapping
// made here resolves to that product.
struct Fixture {
  BdlStore store = memory_store();
  IdSource ids;
  Fixture() {
    exec_ok(store,
            "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, "
            "observed_at, processor_version) VALUES ('booth:7','7','u','complete','h','t','p')");
    exec_ok(store,
            "INSERT INTO product_downloadables (downloadable_id, product_id, anchor_text, first_seen_at, "
            "last_seen_at) VALUES (41, 'booth:7', 'a', 't', 't'), (42, 'booth:7', 'b', 't', 't')");
    // Each artifact carries its own download id, "dl-a" to "dl-d"; the address search follows that
    // id to the recorded events.
    for (char c : {'a', 'b', 'c', 'd'}) {
      EXPECT_TRUE(register_local_artifact(store, {sha(c), 5, std::nullopt, std::string("dl-") + c, "t"}));
    }
  }
  ArtifactCopy adopt(std::uint64_t downloadable = 41, const std::string& item = "whi-1") {
    auto r =
        adopt_managed_download(store, {item, "Pack", "pack.zip", "/w/pack.zip", sha('a'), "dl-a", "t0", downloadable});
    // The streamed error() is evaluated only when the check fails, which matters because an
    // expected holding a value has no error to read. The check is not fatal, so a failed adoption
    // hands back an empty copy.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(ArtifactCopy{});
  }
  std::string count(const std::string& table) { return query_text(store, "SELECT count(*) FROM " + table); }
};

TEST(ManagedFiles, AdoptionBindsAndMaps) {
  Fixture f;
  // The arrow goes through the expected to the optional inside: reading an unbound id succeeds
  // with nothing in it.
  EXPECT_FALSE(get_managed_library_file(f.store, 41)->has_value());
  const auto copy = f.adopt();
  EXPECT_EQ(copy.copy_id, "cpy-whi-1");
  auto bound = get_managed_library_file(f.store, 41);
  ASSERT_TRUE(bound.has_value() && bound->has_value());
  EXPECT_EQ(**bound, (ManagedLibraryFile{41, "cpy-whi-1", "whi-1", sha('a'), "/w/pack.zip", "pack.zip", "dl-a"}));
  EXPECT_EQ(query_text(f.store, "SELECT product_id || ',' || channel FROM artifact_mappings"), "booth:7,download");

  // Twice for one downloadable: refused, and the second item is not left behind.
  auto again = adopt_managed_download(f.store, {"whi-2", "P", "p", "/p", sha('b'), "dl-b", "t", 41});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<BdlError::Database>());
  // Id 99 is not seeded and fails at the product lookup, before any insert. The attempt above
  // fails later, at the binding insert, so the counts below also prove that its item and copy were
  // rolled back.
  auto unlisted = adopt_managed_download(f.store, {"whi-3", "P", "p", "/p", sha('b'), "dl-b", "t", 99});
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_TRUE(unlisted.error().is<BdlError::Database>());
  EXPECT_EQ(f.count("warehouse_items"), "1");
  EXPECT_EQ(f.count("artifact_copies"), "1");
}

TEST(ManagedFiles, RebindingMarksGeneratedCopies) {
  Fixture f;
  const auto copy = f.adopt();
  auto vpm =
      add_artifact_copy(f.store, f.ids, "whi-1", sha('c'), "pack.vpm", "/w/pack.vpm", ArtifactRole::generated_vpm, "t");
  ASSERT_TRUE(vpm.has_value());

  // Same content: refreshes the binding, marks nothing.
  ASSERT_TRUE(bind_managed_file(f.store, 41, copy, sha('a'), "dl-a2", "t1").has_value());
  EXPECT_EQ(get_managed_library_file(f.store, 41)->value().download_id, "dl-a2");
  EXPECT_EQ(f.count("superseded_generated_copies"), "0");

  // The copy read at adoption is still a valid expectation, because the rebinding above left the
  // hash at sha('a').
  ASSERT_TRUE(bind_managed_file(f.store, 41, copy, sha('b'), "dl-b", "t2").has_value());
  EXPECT_EQ(get_managed_library_file(f.store, 41)->value().artifact_sha256, sha('b'));
  EXPECT_TRUE(is_superseded_copy(f.store, "whi-1", sha('c')).value());
  // This is the original's own new content, and only generated copies are marked.
  EXPECT_FALSE(is_superseded_copy(f.store, "whi-1", sha('b')).value());
  EXPECT_EQ(query_text(f.store, "SELECT replaced_original_sha256 FROM superseded_generated_copies"), sha('a'));
  // One row for sha('a') from adoption and one for sha('b'); the rebinding with unchanged content
  // added none.
  EXPECT_EQ(f.count("artifact_mappings"), "2");

  // The copy as read before the rebinding no longer matches.
  auto stale = bind_managed_file(f.store, 41, copy, sha('d'), "dl-d", "t3");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "invalid download event: managed file fingerprint conflict");
  // Carries the current hash but a different relative path, which shows that the hash alone is not
  // enough to match.
  auto moved = copy;
  moved.artifact_sha256 = sha('b');
  moved.relative_path = "other.zip";
  EXPECT_EQ(bind_managed_file(f.store, 41, moved, sha('d'), "dl-d", "t3").error().message(),
            "invalid download event: managed file fingerprint conflict");
  // This copy matches its own row and is bound to 42, so the refusal comes from the binding check
  // on 41, before the copy is touched.
  auto other = f.adopt(42, "whi-9");
  EXPECT_EQ(bind_managed_file(f.store, 41, other, sha('d'), "dl-d", "t3").error().message(),
            "invalid download event: managed file binding conflict");
  // None of the three refused calls changed the content.
  EXPECT_EQ(get_managed_library_file(f.store, 41)->value().artifact_sha256, sha('b'));

  // Deleting the generated copy takes its mark with it.
  EXPECT_TRUE(delete_artifact_copy(f.store, vpm->copy_id).value());
  EXPECT_EQ(f.count("superseded_generated_copies"), "0");
}

TEST(ManagedFiles, FindsCopiesThroughRedirects) {
  Fixture f;
  const auto copy = f.adopt();
  // This copy's artifact gets an event with the same address below, so only its role keeps it out
  // of the result.
  ASSERT_TRUE(
      add_artifact_copy(f.store, f.ids, "whi-1", sha('c'), "gen.vpm", "/w/gen.vpm", ArtifactRole::generated_vpm, "t"));
  DownloadEventV01 e;
  e.download_id = "dl-a";
  e.source_url = "https://other.test/start";
  // The source address differs from the one searched for, so a match can only come from the second
  // entry of the chain.
  e.url_chain = std::vector<std::string>{"https://other.test/start", "https://market.test/downloadables/41"};
  e.occurred_at = "t";
  ASSERT_TRUE(record_download_event(f.store, e).has_value());
  e.download_id = "dl-c";
  ASSERT_TRUE(record_download_event(f.store, e).has_value());

  auto found = find_copies_for_downloadable(f.store, "market.test", 41);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, std::vector<ArtifactCopy>{copy});
  // 4 is a prefix of 41, so this would find the copy if addresses were compared by prefix or
  // substring.
  EXPECT_TRUE(find_copies_for_downloadable(f.store, "market.test", 4)->empty());
}

}  // namespace
}  // namespace qor::bdl

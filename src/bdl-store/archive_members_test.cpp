// Archive member lineage and expansion states.

#include "bdl-store/archive_members.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::archive_members_test {
namespace {

using testing::memory_store;
using testing::query_text;

// One letter per content: equal letters give equal hashes, and 'a' is the archive's own
// throughout.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// A store holding one item with one original copy, the archive. The tests therefore start with one
// row each in local_artifacts and artifact_copies and none in the archive tables.
struct Fixture {
  BdlStore store = memory_store();
  // The clock stands still while the random source is real, so the time part of a copy id can be
  // asserted exactly and the random part only compared.
  IdSource ids{std::make_shared<support::ManualClock>(support::SystemTime{std::chrono::seconds(1'700'000'000)}),
               support::new_system_random()};
  std::string item;
  ArtifactCopy archive;
  Fixture() {
    item = create_warehouse_item(store, ids, "Pack", "downloaded_material", "t")->warehouse_item_id;
    EXPECT_TRUE(register_local_artifact(store, {sha('a'), 100, "pack.zip", std::nullopt, "t"}));
    archive =
        add_artifact_copy(store, ids, item, sha('a'), "pack.zip", "/w/pack.zip", ArtifactRole::original, "t").value();
  }
  std::string expansion() {
    // In SQLite a NULL operand makes the whole concatenation NULL, so a missing error code is
    // spelled out.
    return query_text(store,
                      "SELECT state || ',' || ifnull(error_code,'NULL') || ',' || updated_at "
                      "FROM archive_expansions WHERE parent_copy_id='" +
                          archive.copy_id + "'");
  }
  std::string count(const std::string& table) { return query_text(store, "SELECT count(*) FROM " + table); }
};

// Derives both file paths from the member path: "b.txt" is written as "pack/b.txt" within the
// item.
ExpandedMember member(const std::string& path, char c, std::uint64_t size = 5) {
  return ExpandedMember{path, "pack/" + path, "/w/pack/" + path, sha(c), size};
}

TEST(ArchiveMembers, RecordingAndRerecording) {
  Fixture f;
  EXPECT_TRUE(list_archive_members(f.store, f.archive.copy_id)->empty());
  // An expansion without members still leaves its state row.
  ASSERT_TRUE(record_archive_members(f.store, f.ids, f.archive, {}, "t0").has_value());
  EXPECT_EQ(f.expansion(), "expanded,NULL,t0");

  // An artifact already admitted keeps its verdict.
  ASSERT_TRUE(register_local_artifact(f.store, {sha('d'), 5, "d", std::nullopt, "t"}));
  ASSERT_TRUE(set_artifact_verdict(f.store, sha('d'), ArtifactInspectionState::inspected, "t", std::nullopt));
  ASSERT_TRUE(set_artifact_verdict(f.store, sha('d'), ArtifactInspectionState::admitted, "t", std::nullopt));
  // Handed over out of path order, so the listing's sort shows: a.txt, b.txt, d.txt, x. Index 2 of
  // the listing is thus d.txt, which was at position 3 here.
  const std::vector<ExpandedMember> members = {member("b.txt", 'b'), member("a.txt", 'c'), member("x", 'e'),
                                               member("d.txt", 'd')};
  auto r = record_archive_members(f.store, f.ids, f.archive, members, "t1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto listed = list_archive_members(f.store, f.archive.copy_id);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].member_path, "a.txt");
  EXPECT_EQ((*listed)[0].parent_sha256, sha('a'));
  EXPECT_TRUE((*listed)[2].copy_id.starts_with("cpy-zip-1700000000000000000-"));
  EXPECT_TRUE((*listed)[2].copy_id.ends_with("-3")) << (*listed)[2].copy_id;  // d.txt, handed over fourth
  EXPECT_EQ(get_local_artifact(f.store, sha('d'))->value().inspection_state, ArtifactInspectionState::admitted);
  auto b = get_local_artifact(f.store, sha('b'))->value();
  EXPECT_EQ(b.inspection_state, ArtifactInspectionState::inspected);
  EXPECT_EQ(b.inspected_at, "t1");
  EXPECT_EQ(b.suggested_file_name, "b.txt");

  // Again at the same clock reading, with new content for one member and a new member.
  std::vector<ExpandedMember> again = {member("b.txt", 'f'), member("new.txt", 'g')};
  // Changes the written location but not the member path, which is what the copy is found by.
  again[0].relative_path = "pack/b2.txt";
  ASSERT_TRUE(record_archive_members(f.store, f.ids, f.archive, again, "t2").has_value());
  auto relisted = list_archive_members(f.store, f.archive.copy_id).value();
  // The four earlier members plus new.txt; a.txt, d.txt and x are missing from the second call and
  // stay listed.
  ASSERT_EQ(relisted.size(), 5u);
  EXPECT_EQ(relisted[1].member_path, "b.txt");
  // Same copy as before, now with content 'f'.
  EXPECT_EQ(relisted[1].copy_id, (*listed)[1].copy_id);
  EXPECT_EQ(relisted[1].artifact_sha256, sha('f'));
  EXPECT_EQ(relisted[4].member_path, "x");
  // new.txt and a.txt were both handed over second, at one clock reading.
  EXPECT_EQ(relisted[3].member_path, "new.txt");
  EXPECT_TRUE(relisted[3].copy_id.ends_with("-1"));
  EXPECT_TRUE((*listed)[0].copy_id.ends_with("-1"));
  // Time and position are equal in both ids, so only the random part tells them apart.
  EXPECT_NE(relisted[3].copy_id, (*listed)[0].copy_id);
  EXPECT_EQ(f.expansion(), "expanded,NULL,t2");
}

TEST(ArchiveMembers, RefusalsWriteNothing) {
  Fixture f;
  // The size is 2^63, one above the limit. It comes second, so the first member's rows are already
  // written when the call is refused, and the counts below show that they are undone.
  auto oversize = record_archive_members(f.store, f.ids, f.archive,
                                         {member("a", 'b'), member("big", 'c', 9223372036854775808ull)}, "t");
  ASSERT_FALSE(oversize.has_value());
  EXPECT_EQ(oversize.error().message(), "invalid download event: archive member size");
  // The one row left in each of these two tables is the archive's own.
  EXPECT_EQ(f.count("local_artifacts"), "1");
  EXPECT_EQ(f.count("artifact_copies"), "1");
  EXPECT_EQ(f.count("archive_members"), "0");
  EXPECT_EQ(f.count("archive_expansions"), "0");

  // A member taking the archive's own relative path violates the item's uniqueness.
  auto clash = member("pack.zip", 'b');
  clash.relative_path = "pack.zip";
  // Here the refusal comes from the database instead of a check in the code, again after a first
  // member that went through.
  auto dup = record_archive_members(f.store, f.ids, f.archive, {member("a", 'c'), clash}, "t");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is<BdlError::Database>());
  EXPECT_EQ(f.count("archive_members"), "0");
  EXPECT_EQ(f.count("local_artifacts"), "1");

  // Id and hash still match; the stored path alone makes it a different parent. With no members,
  // only the parent check can refuse the call.
  auto moved = f.archive;
  moved.stored_path = "/elsewhere";
  EXPECT_EQ(record_archive_members(f.store, f.ids, moved, {}, "t").error().message(),
            "invalid download event: archive parent changed");
}

TEST(ArchiveMembers, ExpansionStates) {
  Fixture f;
  EXPECT_EQ(record_archive_expansion_state(f.store, f.archive, "expanded", "", "t").error().message(),
            "invalid download event: archive state");
  ASSERT_TRUE(record_archive_expansion_state(f.store, f.archive, "failed", "qor.library.zip_bad", "t1").has_value());
  EXPECT_EQ(f.expansion(), "failed,qor.library.zip_bad,t1");
  // A success after a failure replaces the state and clears its error code.
  ASSERT_TRUE(record_archive_members(f.store, f.ids, f.archive, {}, "t2").has_value());
  EXPECT_EQ(f.expansion(), "expanded,NULL,t2");
  auto changed = f.archive;
  changed.artifact_sha256 = sha('z');
  // The id exists but with another hash, so no row is written, and the row from the expansion at
  // t2 stays as it was.
  EXPECT_EQ(record_archive_expansion_state(f.store, changed, "cancelled", "c", "t3").error().message(),
            "invalid download event: archive parent changed");
  EXPECT_EQ(f.expansion(), "expanded,NULL,t2");
}

}  // namespace
}  // namespace qor::bdl

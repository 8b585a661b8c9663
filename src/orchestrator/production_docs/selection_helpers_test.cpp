/*
 * Feeds the selection helpers small hand-made lists and, for the file descriptions, a real
 * temporary folder with files and a symbolic link. Builder functions fill only the fields that the
 * helpers read, so each table shows just what decides the outcome. Most inputs include near
 * misses, such as a prefix in the wrong case or a tie, that a looser comparison would let through.
 */
#include "orchestrator/production_docs/selection_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::selection_helpers_test {
namespace {

StoredTask task(std::string id, TaskState state) {
  StoredTask t;
  // Must come before the next line, which moves `id` away.
  t.correlation_id = "corr-" + id;
  t.task_id = std::move(id);
  t.state = state;
  t.updated_at = "2026-03-01T10:00:00Z";
  return t;
}

// "dl" and "DL-4" are in active states, so only the prefix test can keep them out; "dl-2" and
// "dl-5" have the prefix but have ended. Eight tasks thus give eight cards but three rows.
TEST(OverlayRows, CardsForEveryTaskAndRowsForActiveDownloadsOnly) {
  const std::vector<StoredTask> tasks = {
      task("a", TaskState::running),      task("dl-1", TaskState::running),
      task("dl-2", TaskState::succeeded), task("dl-3", TaskState::paused),
      task("dl", TaskState::running),     task("DL-4", TaskState::queued),
      task("dl-5", TaskState::cancelled), task("dl-6", TaskState::waiting_for_input),
  };
  const auto cards = to_overlay_task_cards(tasks);
  ASSERT_EQ(cards.size(), tasks.size());
  EXPECT_EQ(cards[0], (OverlayTaskCard{"a", "running", "corr-a"}));
  EXPECT_EQ(cards[2], (OverlayTaskCard{"dl-2", "succeeded", "corr-dl-2"}));
  EXPECT_EQ(cards[7].state, "waiting_for_input");

  EXPECT_EQ(to_active_download_progress(tasks),
            (std::vector<OverlayDownloadProgress>{{"corr-dl-1", "running", "2026-03-01T10:00:00Z"},
                                                  {"corr-dl-3", "paused", "2026-03-01T10:00:00Z"},
                                                  {"corr-dl-6", "waiting_for_input", "2026-03-01T10:00:00Z"}}));
}

// A text that does not parse marks the test as failed and yields a null value, so the caller goes
// on without reading an empty result.
codec::Value doc(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : codec::Value();
}

TEST(LatestDocument, ByteOrderOfTheTextWithLaterWinningTies) {
  const struct {
    std::vector<std::string> docs;
    std::size_t chosen;
  } cases[] = {
      {{R"({"id":0,"createdAt":"2026-03-01T10:00:00Z"})", R"({"id":1,"createdAt":"2026-03-02T09:00:00Z"})",
        R"({"id":2,"createdAt":"2026-03-02T09:00:00Z"})"},
       2},
      {{R"({"id":0,"createdAt":"2026-03-03"})", R"({"id":1,"createdAt":"2026-03-02"})"}, 0},
      {{R"({"id":0,"createdAt":5})"}, 0},
      {{R"({"id":0})", R"({"id":1,"createdAt":"a"})"}, 1},
      {{R"({"id":0})", R"({"id":1})"}, 1},
      {{R"({"id":0,"createdAt":"2026"})", R"([1])", R"({"id":2,"createdAt":null})"}, 0},
      {{R"({"id":0,"createdAt":"ab"})", R"({"id":1,"createdAt":"a"})"}, 0},
      {{R"({"id":0,"createdAt":"\u00e9"})", R"({"id":1,"createdAt":"z"})"}, 0},  // bytes, not code points
  };
  for (const auto& c : cases) {
    std::vector<codec::Value> docs;
    for (const auto& d : c.docs) docs.push_back(doc(d));
    // Passes a copy, so `docs` is still whole for the comparison below even though the helper
    // moves the winner out of its own list.
    auto chosen = latest_by_created_at(docs);
    ASSERT_TRUE(chosen);
    // Compares whole documents: the `id` tells apart two that have equal `createdAt` texts.
    EXPECT_EQ(*chosen, docs[c.chosen]) << c.docs.front();
  }
  EXPECT_FALSE(latest_by_created_at({}));

  // The build record twin reads `finishedAt`, not `createdAt`.
  auto record =
      latest_by_finished_at({doc(R"({"finishedAt":"b","createdAt":"a"})"), doc(R"({"finishedAt":3,"createdAt":"z"})")});
  // The first record wins because the other's `finishedAt` is a number and counts as empty. Going
  // by `createdAt` would pick the second, as "z" is above "a".
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["finishedAt"], "b");
}

class StatTreeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path().string();
    // The folder has to exist first, because opening an output stream creates files but no
    // folders.
    ASSERT_EQ(::mkdir((root_ + "/Assets").c_str(), 0700), 0);
    write("Assets/a.png", "12345");
    write("Assets/Sub\\b.txt", "xy");  // a backslash is an ordinary name byte here
    write("Assets/big.bin", std::string(1000, 'z'));
    // The target is relative to the folder of the link, so it resolves to Assets/big.bin.
    ASSERT_EQ(::symlink("big.bin", (root_ + "/Assets/link").c_str()), 0);
  }
  void write(const std::string& relative, const std::string& bytes) {
    std::ofstream(root_ + "/" + relative, std::ios::binary) << bytes;
  }
  test_support::TempDir tmp_;
  std::string root_;
  // Opens the root anew on each call and relies on `root_`, which SetUp fills; `value()` throws if
  // the folder cannot be opened.
  support::BeneathDir tree() const {
    return support::BeneathDir::open_root(support::RootName::named(root_)).value();
  }
};

TEST_F(StatTreeFiles, DescribesFilesAndLinksThemselvesInOrder) {
  auto stats = stat_tree_files(tree(), {"Assets/link", "Assets/a.png", "Assets/Sub\\b.txt"});
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_EQ(stats->size(), 3U);

  struct stat link_stat {};
  // `lstat` does not follow the link, so it supplies the link's own time to compare with.
  ASSERT_EQ(::lstat((root_ + "/Assets/link").c_str(), &link_stat), 0);
  EXPECT_EQ((*stats)[0].path, "Assets/link");
  // The size of a symbolic link is the length of its target text, here 7.
  EXPECT_EQ((*stats)[0].size, std::string("big.bin").size());  // the link, not its 1000-byte target
  EXPECT_EQ((*stats)[0].modified.time_since_epoch(),
            std::chrono::seconds(link_stat.st_mtim.tv_sec) + std::chrono::nanoseconds(link_stat.st_mtim.tv_nsec));

  // The expected time is taken from the result itself, so this line checks only path and size; the
  // next one checks that a time was filled in.
  EXPECT_EQ((*stats)[1], (TreeFileStat{"Assets/a.png", 5, (*stats)[1].modified}));
  EXPECT_GT((*stats)[1].modified.time_since_epoch().count(), 0);
  EXPECT_EQ((*stats)[2].path, "Assets/Sub/b.txt");
  EXPECT_EQ((*stats)[2].size, 2U);
}

// The first path exists, yet its entry is not returned: one missing file turns the whole result
// into an error.
TEST_F(StatTreeFiles, FailsWholeOnTheFirstMissingFile) {
  auto stats = stat_tree_files(tree(), {"Assets/a.png", "Assets/gone.png", "Assets/big.bin"});
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), std::error_code(ENOENT, std::generic_category()));
}

TEST_F(StatTreeFiles, IllFormedNameBytesBecomeReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8. The file is found by this raw name, and only the reported
  // path carries the three bytes of U+FFFD.
  const std::string odd = "Assets/\xff.bin";
  write(odd, "");
  auto stats = stat_tree_files(tree(), {odd});
  ::unlink((root_ + "/" + odd).c_str());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->at(0).path, "Assets/\xEF\xBF\xBD.bin");
}

FaceTrackingMenu menu(std::string id, std::string source, std::string script, std::string path) {
  return {std::move(id), std::move(source), std::move(script), std::move(path)};
}

// Leaves role, names and hash at their defaults, since the menu search compares only the id and
// the asset paths.
PreparedSource source(std::string id, std::vector<std::string> assets) {
  PreparedSource s;
  s.source_id = std::move(id);
  s.asset_paths = std::move(assets);
  return s;
}

// The first "m1" names "s2", which did not import the script, so it is passed over although "s1"
// did import it. Of the two that fit, the earlier wins. "m2" fails only on the case of "patch.cs".
TEST(FaceTrackingCandidate, FirstMenuWhoseScriptItsOwnSourceImported) {
  const std::vector<FaceTrackingMenu> menus = {
      menu("m1", "s2", "Assets/Ft/Patch.cs", "first-wrong-source"),
      menu("m1", "s1", "Assets/Ft/Patch.cs", "first"),
      menu("m1", "s1", "Assets/Ft/Patch.cs", "second"),
      menu("m2", "s1", "Assets/Ft/patch.cs", "case-differs"),
  };
  const std::vector<PreparedSource> sources = {source("s2", {"Assets/Other.cs"}), source("s1", {"Assets/Ft/Patch.cs"})};
  auto found = find_face_tracking_candidate(menus, "m1", sources);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->menu_path, "first");
  EXPECT_FALSE(find_face_tracking_candidate(menus, "m2", sources));
  EXPECT_FALSE(find_face_tracking_candidate(menus, "m3", sources));
  EXPECT_FALSE(find_face_tracking_candidate(menus, "m1", {}));
}

}  // namespace
}  // namespace qor::orchestrator

#include "distribution/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "distribution/atomic_write.h"
#include "distribution/test_support.h"

namespace qor::dist::paths_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ReleasePath, Rule) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a/b.txt", true},
      {"dist/electron/main.js", true},
      {"\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.txt", true},  // Japanese names
      {"LPT10", true},
      {"COM", true},
      {"COM0", true},
      {"CON1", true},
      {"console", true},
      {".con", true},
      {"a b/c", true},
      {std::string(240, 'a'), true},
      {std::string(119, 'a') + "/" + std::string(120, 'b'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {"c:x", false},
      {"a/b.", false},
      {"a/b ", false},
      {"a\"b", false},
      {"a*b", false},
      {"a<b", false},
      {"a>b", false},
      {"a?b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85z", false},  // U+0085
      {"a/b\xc2\x9f", false},  // U+009F
      {"a\xc2\xa0z", true},    // U+00A0 is allowed
      {"con.txt", false},
      {"aux.tar.gz", false},
      {"Nul", false},
      {"LPT9.txt", false},
      {"com5", false},
      {"x/prn/y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_release_path(c.text), c.ok) << '"' << c.text << '"';
  }
}

TEST(JoinReleasePath, JoinsAndRefusesLinks) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  const auto tree = *support::BeneathDir::open_root(support::RootName::named(dir.path()));
  const auto joined = join_release_path(tree, root, "a/b.txt");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, root / "a" / "b.txt");

  // A missing element in the middle is not an error.
  EXPECT_TRUE(join_release_path(tree, root, "missing/deeper/file"));
  EXPECT_EQ(join_release_path(tree, root, "a/../b").error(), "unsafe_release_path");

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root / "linked");
  EXPECT_EQ(join_release_path(tree, root, "linked/file").error(), "release_path_is_link");
  fs::create_symlink(dir / "elsewhere", root / "a" / "last");
  EXPECT_EQ(join_release_path(tree, root, "a/last").error(), "release_path_is_link");
  // A dangling link is still a link.
  fs::create_symlink(dir / "nowhere", root / "dangling");
  EXPECT_EQ(join_release_path(tree, root, "dangling").error(), "release_path_is_link");

  fs::create_directory_symlink(root, dir / "root-link");
  EXPECT_EQ(join_release_path(tree, dir / "root-link", "a/b.txt").error(), "release_root_is_link");
  // A root beyond a link (an ancestor of the root inside the tree) is refused
  // too, never walked through.
  EXPECT_EQ(join_release_path(tree, dir / "root-link/a", "b.txt").error(), "release_root_is_link");
  // The path rule is tested before the root.
  EXPECT_EQ(join_release_path(tree, dir / "root-link", "a//b").error(), "unsafe_release_path");
  // A root that does not lie below the opened tree is never joined.
  EXPECT_EQ(join_release_path(tree, dir.path().parent_path(), "a").error(), "unsafe_release_path");
}

support::BeneathDir opened(const TempDir& dir) { return *support::BeneathDir::open_root(support::RootName::named(dir.path())); }

TEST(AtomicWrite, LeavesOnlyTheTarget) {
  TempDir dir;
  const fs::path target = dir / "active.json";
  testing::write_file(target, "old");
  const WriteFacts facts{std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)),
                         4321};
  EXPECT_EQ(atomic_temp_path(target, facts).filename(), "active.pending-4321-1700000000123456700");
  ASSERT_TRUE(write_text_atomic(opened(dir), target, "{\"a\":1}", facts));
  EXPECT_EQ(testing::read_file(target), "{\"a\":1}");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, JsonValueIsWrittenCompactInOrder) {
  TempDir dir;
  support::json::Value v = support::json::Value::object();
  v["schemaVersion"] = "0.1";
  v["product"] = "QOR";
  ASSERT_TRUE(write_json_atomic(opened(dir), dir / "qor-installation.json", v));
  EXPECT_EQ(testing::read_file(dir / "qor-installation.json"), R"({"schemaVersion":"0.1","product":"QOR"})");
}

TEST(AtomicWrite, Refusals) {
  TempDir dir;
  const fs::path target = dir / "pending.json";
  const WriteFacts before_1970{std::chrono::system_clock::time_point(-std::chrono::seconds(86400)), 1};
  EXPECT_EQ(write_text_atomic(opened(dir), target, "{}", before_1970).error(), "invalid_system_time");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  testing::write_file(dir / "real.json", "keep");
  fs::create_symlink(dir / "real.json", target);
  EXPECT_EQ(write_text_atomic(opened(dir), target, "{}", current_write_facts()).error(), "release_path_is_link");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(testing::read_file(dir / "real.json"), "keep");
}

// A state file that shares its data with a file elsewhere (a hard link) is
// replaced as a name: the other file keeps its bytes.
TEST(AtomicWrite, HardLinkedTargetIsReplacedNotWrittenThrough) {
  TempDir dir;
  testing::write_file(dir / "user/notes.txt", "the user's notes");
  fs::create_directories(dir / "root");
  fs::create_hard_link(dir / "user/notes.txt", dir / "root/active.json");
  ASSERT_TRUE(write_text_atomic(*support::BeneathDir::open_root(support::RootName::named(dir.path() / "root")), dir / "root/active.json",
                                "{}", current_write_facts()));
  EXPECT_EQ(testing::read_file(dir / "user/notes.txt"), "the user's notes");
  EXPECT_EQ(testing::read_file(dir / "root/active.json"), "{}");
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFileAndLeftoversAreNeverReused) {
  TempDir dir;
  // A folder in the target's place makes the rename fail after the write.
  const fs::path target = dir / "active.json";
  fs::create_directories(target / "inside");
  const WriteFacts facts = current_write_facts();
  const auto r = write_text_atomic(opened(dir), target, "{}", facts);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(atomic_temp_path(target, facts)));
  // Whatever holds the temporary name (a crashed write's leftover, or a
  // link planted there) refuses the write and is left alone.
  fs::remove_all(target);
  testing::write_file(dir / "elsewhere.txt", "keep");
  fs::create_symlink(dir / "elsewhere.txt", atomic_temp_path(target, facts));
  const auto again = write_text_atomic(opened(dir), target, "{}", facts);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("os error 17"), std::string::npos) << again.error();
  EXPECT_EQ(testing::read_file(dir / "elsewhere.txt"), "keep");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace qor::dist

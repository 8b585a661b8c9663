// Looks at many names below one open folder: the bounded listing a walk
// uses, and the look that judges a root's folders once from its listing.
#include "support/fs/beneath_look.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/open_root.h"
#include "tests/support/temp_dir.h"

namespace qor::support::beneath_look_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::opened_root;

TEST(BeneathDir, ABoundedListingTypesEntriesWithoutFollowingThemAndRefusesPastItsBound) {
  TempDir dir;
  dir.write("f/file", "x");
  fs::create_directories(dir / "f" / "sub");
  fs::create_directory_symlink(dir / "f" / "sub", dir / "f" / "link");
  ASSERT_EQ(::mkfifo((dir / "f" / "fifo").c_str(), 0600), 0);
  const BeneathDir folder = opened_root(dir / "f");
  auto entries = folder.list(4);
  ASSERT_TRUE(entries) << entries.error().message;
  std::map<std::string, BeneathEntryType> types;
  for (const auto& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types, (std::map<std::string, BeneathEntryType>{{"fifo", BeneathEntryType::other},
                                                            {"file", BeneathEntryType::regular},
                                                            {"link", BeneathEntryType::link},
                                                            {"sub", BeneathEntryType::folder}}));
  auto over = folder.list(3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error_number, EFBIG);
}

// Every answer of the look is the one BeneathDir::status gives for the same
// name, over links at each step, names that climb or are not plain, and
// more deeper folders than the look keeps open at once.
TEST(BeneathLook, AgreesWithEachNamesOwnStatus) {
  TempDir dir;
  const fs::path root = dir / "w";
  dir.write("w/item/f", "12345");
  dir.write("w/item/sub/f", "123");
  dir.write("w/top", "1");
  dir.write("outside/f", "outside");
  dir.write("outside/sub/f", "outside");
  fs::create_directory_symlink(dir / "outside", root / "out");
  fs::create_directory_symlink(root / "item", root / "in");
  fs::create_directory_symlink(dir / "outside" / "sub", root / "item" / "sub-link");
  fs::create_symlink(root / "item" / "f", root / "item" / "link");
  ASSERT_EQ(::mkfifo((root / "item" / "fifo").c_str(), 0600), 0);
  std::vector<std::string> names{
      "item/f",     "item/sub/f",      "top",          "gone",        "item/gone",     "gone/f",
      "out/f",      "in/f",            "out/sub/f",    "item/link",   "item/sub-link/f", "item/sub-link",
      "item/fifo",  "top/f",           "item/f/x",     "item",        "",              ".",
      "./item/f",   "item//f",         "item/./f",     "../w/item/f", "item/../top",   "/item/f",
      "item/sub/",  std::string(300, 'n') + "/f",     "item/" + std::string(300, 'n'),
  };
  for (int i = 0; i < 70; ++i) {
    const std::string deeper = "item/d" + std::to_string(i) + "/e";
    if (i % 3 == 0) dir.write("w/" + deeper + "/f", std::string(static_cast<std::size_t>(i), 'x'));
    names.push_back(deeper + "/f");
    names.push_back(deeper + "/g");
  }
  const BeneathDir w = opened_root(root);
  BeneathLook look(w);
  for (const auto& name : names) {
    const auto fast = look.status(name);
    const auto plain = w.status(name);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << name;
    if (!plain) {
      EXPECT_EQ(fast.error().error_number, plain.error().error_number) << name;
      continue;
    }
    ASSERT_EQ(fast->has_value(), plain->has_value()) << name;
    if (*plain) {
      EXPECT_EQ((*fast)->st_ino, (*plain)->st_ino) << name;
      EXPECT_EQ((*fast)->st_mode, (*plain)->st_mode) << name;
    }
  }
  // Each look lists the root afresh: a first folder that became a link since
  // the last one is refused as the link it now is.
  fs::rename(root / "item", dir / "item-was");
  fs::create_directory_symlink(dir / "outside", root / "item");
  BeneathLook again(w);
  const auto now = again.status("item/f");
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().error_number, ELOOP);
}

}  // namespace
}  // namespace qor::support::beneath_look_test

// statx of one entry of an open folder: the entry itself, never what a link
// there leads to, and only plain names.

#include "support/fs/entry_statx.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace qor::support::entry_statx_test {
namespace {

TEST(EntryStatx, TheEntryItselfByItsPlainName) {
  test_support::TempDir dir;
  test_support::write_file(dir / "file", "12345");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  auto folder = BeneathDir::open_root(RootName::named(dir.path()));
  ASSERT_TRUE(folder.has_value());
  const auto file = entry_statx(*folder, "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(S_ISREG(file->stx_mode));
  EXPECT_EQ(file->stx_size, 5u);
  const auto link = entry_statx(*folder, "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(S_ISLNK(link->stx_mode));
  for (const char* refused : {"", ".", "..", "a/file", "gone"}) {
    EXPECT_EQ(entry_statx(*folder, refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace qor::support::entry_statx_test

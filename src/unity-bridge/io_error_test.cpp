/*
 * Checks that a reason follows the kind or the errno, whichever applies, and that folder names
 * come back in byte order, the latter with real entries in a temporary folder.
 */
#include "unity-bridge/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::io_error_test {
namespace {

namespace fs = std::filesystem;

TEST(IoErrorReason, FixedDescriptions) {
  // The first two rows are settled by their kind, the rows made from an errno by the number. The
  // last two cover `other` with number 0 and with ENOLINK, which the switch doesn't list.
  const std::pair<IoError, std::string_view> cases[] = {
      {{IoErrorKind::invalid_input, 0, "symlink in source folder"}, "invalid input parameter"},
      {{IoErrorKind::invalid_data, 0, "pathname record too large"}, "invalid data"},
      {io_error_from_errno("open", "/x", ENOENT), "entity not found"},
      {io_error_from_errno("open", "/x", EACCES), "permission denied"},
      {io_error_from_errno("open", "/x", ENOTDIR), "not a directory"},
      {io_error_from_errno("open", "/x", ELOOP), "filesystem loop or indirection limit (e.g. symlink loop)"},
      {io_error_from_errno("write", "/x", ENOSPC), "no storage space"},
      {io_error_from_errno("rename", "/x", EXDEV), "cross-device link or rename"},
      {io_error_from_errno("open", "/x", ENAMETOOLONG), "invalid filename"},
      {{IoErrorKind::other, 0, "zip writer"}, "other error"},
      {{IoErrorKind::other, ENOLINK, "odd"}, "uncategorized error"},
  };
  for (const auto& [error, reason] : cases) EXPECT_EQ(io_error_reason(error), reason) << error.message;
}

TEST(SortedFolderNames, ByteOrderWithoutDots) {
  testing::TempDir dir;
  for (const char* name : {"b", "B", "a.txt", "_x", "\xc3\xa9"}) dir.write(std::string("f/") + name, "");
  fs::create_directories(dir / "f/sub");
  auto names = sorted_folder_names(testing::open_test_root(dir / "f"));
  ASSERT_TRUE(names);
  // The first bytes decide: B is 0x42, _ 0x5F, a 0x61, b 0x62, s 0x73 and the accented letter
  // 0xC3, which would come first if bytes were compared as signed. The subfolder is listed among
  // the files.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "_x", "a.txt", "b", "sub", "\xc3\xa9"}));
}

}  // namespace
}  // namespace qor::bridge::io_error_test

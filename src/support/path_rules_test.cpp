/*
 * Runs the path rules over tables of literal inputs, printing the input of any row that fails. No
 * row needs a file or folder to exist.
 */
#include "support/path_rules.h"

#include <gtest/gtest.h>

namespace qor::support::path_rules_test {
namespace {

TEST(PathRules, AbsolutePaths) {
  struct Case {
    const char* path;
    bool absolute;
  };
  // Among the false rows, "C:" is too short, "C:tasks.db" lacks a separator in third place,
  // "1:\tasks.db" starts with a digit, and the three backslashes before "x" put a separator where
  // a server name would begin.
  const Case cases[] = {
      {"/var/lib/qor/tasks.db", true},
      {"C:\\data\\tasks.db", true},
      {"C:/x/tasks.db", true},
      {"z:\\tasks.db", true},
      {"\\\\server\\share\\tasks.db", true},
      {"\\\\?\\C:\\data\\tasks.db", true},
      {"\\\\.\\pipe\\x", true},
      {"tasks.db", false},
      {"./tasks.db", false},
      {"\\x\\tasks.db", false},
      {"C:tasks.db", false},
      {"C:", false},
      {"1:\\tasks.db", false},
      {"\\\\\\x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute_path(c.path), c.absolute) << c.path;
}

TEST(PathRules, DriveRoots) {
  for (const char* yes : {"C:\\", "d:/Unity", "Z:\\a\\b"}) EXPECT_TRUE(has_drive_root(yes)) << yes;
  // The UNC path is absolute for is_absolute_path, yet has no drive root.
  for (const char* no : {"C:", "C:a", "/home/u", "\\\\server\\share", "1:\\a", ""}) EXPECT_FALSE(has_drive_root(no)) << no;
}

TEST(PathRules, LastComponentTakesEitherSeparatorAndIgnoresTrailingOnes) {
  // "ab:" is kept because a bare drive is exactly one letter and a colon.
  const struct {
    std::string_view path, last;
  } cases[] = {
      {"C:\\Avatars\\Alpha", "Alpha"},
      {"D:\\Work\\Beta\\", "Beta"},
      {"/p/proj/", "proj"},
      {"/p/proj", "proj"},
      {"mixed/a\\b//", "b"},
      {"single", "single"},
      {"", ""},
      {"/", ""},
      {"\\\\", ""},
      {"C:", ""},
      {"C:\\", ""},
      {"C:\\x", "x"},
      {"ab:", "ab:"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_path_component(c.path), c.last) << c.path;
}

// The folders a configuration places beside a folder it names (staging,
// drafts, the production line's data) must land beside it however the name
// is spelt, never inside it.
TEST(PathRules, TheFolderHoldingANamedFolderIgnoresTrailingSeparatorsAndDots) {
  // In "/w/lnk/../wh" only "wh" comes off: the inner ".." stays, since lnk may be a symbolic link
  // and folding it away could name another folder. The "wh/" row shows that the input comes back
  // as spelt, not trimmed.
  const struct {
    const char* named;
    const char* holding;
  } cases[] = {
      {"/w/wh", "/w"},
      {"/w/wh/", "/w"},
      {"/w/wh//", "/w"},
      {"/w/wh/.", "/w"},
      {"/w/wh/./", "/w"},
      {"/w/wh/.//.", "/w"},
      {"/w/wh/..", "/w/wh/../.."},
      {"/w/wh/../", "/w/wh/../.."},
      {"/w/lnk/../wh", "/w/lnk/.."},
      {"a/wh/", "a"},
      {"/wh/", "/"},
      {"/", "/"},
      {"wh", "wh"},
      {"wh/", "wh/"},
  };
  // Compares the native strings because path equality goes by elements and would accept a doubled
  // separator.
  for (const auto& c : cases) EXPECT_EQ(folder_holding(c.named).native(), c.holding) << c.named;
}

}  // namespace
}  // namespace qor::support

#include "support/hex_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qor::support::hex_hash_test {
namespace {

TEST(StripVerbatimPathPrefix, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(\\?\C:\Work\Avatar\)", R"(C:\Work\Avatar)"},
      {R"(\\?\UNC\server\share\dir)", R"(\\server\share\dir)"},
      {"C:/Work/Avatar/", R"(C:\Work\Avatar)"},
      {R"(C:\)", R"(C:\)"},
      {"C:/", R"(C:\)"},
      {"", ""},
      {R"(\\?\)", ""},
      // Lower-case "unc" is not the UNC form: only the 4-byte prefix goes.
      {R"(\\?\unc\server\share)", R"(unc\server\share)"},
      {R"(D:\a\\\)", R"(D:\a)"},
      // Exactly the 8-byte UNC prefix is longer than 7 bytes: just "\\" is left,
      // which is short enough to keep.
      {R"(\\?\UNC\)", R"(\\)"},
      // A text of only backslashes longer than 3 bytes becomes empty.
      {R"(\\\\)", ""},
      {R"(\\\)", R"(\\\)"},
      // Non-ASCII bytes pass through untouched.
      {"\\\\?\\C:\\ユーザー/アバター/", "C:\\ユーザー\\アバター"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_verbatim_path_prefix(c.in), c.want) << "input: " << c.in;
  }
}

TEST(UpperCaseDriveLetter, RaisesOnlyALowerCaseAsciiDriveLetter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"c:\\x", "C:\\x"}, {"c:", "C:"},     {"C:\\x", "C:\\x"}, {"c", "c"},  {"", ""},
      {"1:\\x", "1:\\x"}, {"/c:/x", "/c:/x"}, {"cd:", "cd:"},       {"\xc3\xa9:", "\xc3\xa9:"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(upper_case_drive_letter(in), want) << in;
}

TEST(EncodeLowerHex, BytesInOrderHighNibbleFirst) {
  EXPECT_EQ(encode_lower_hex(std::string_view("\x00\xff", 2)), "00ff");
  EXPECT_EQ(encode_lower_hex(std::string_view()), "");
  const std::vector<std::uint8_t> bytes = {0x01, 0x23, 0xab, 0xcd, 0xef, 0x7f, 0x80};
  EXPECT_EQ(encode_lower_hex(bytes), "0123abcdef7f80");
}

TEST(HashFnv1a64, KnownValuesAndPadding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "cbf29ce484222325"},  // the offset basis itself
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {"13900", "00f5898e9456454c"},  // leading zeros are kept
      {"\xff", "af64724c8602eb6e"},   // bytes are taken as unsigned
      {"é", "0ac21707b7181e01"},
  };
  for (const auto& c : cases) {
    const std::string got = hash_fnv1a64(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_EQ(got.size(), 16u);
  }
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace qor::support

// The shared text rules of production work.

#include "orchestrator/wyk_production/text_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::orchestrator::text_rules_test {
namespace {

TEST(TextRules, PlainDecimalId) {
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {"123", true},
      {"1", true},
      {"0123", false},
      {"0", false},
      {"", false},
      {std::string("1") + std::string(19, '0'), true},   // 20 digits
      {std::string("1") + std::string(20, '0'), false},  // 21 digits
      {"12a", false},
      {"+12", false},
      {"-12", false},
      {" 12", false},
      {"１２", false},  // full-width digits are not ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_decimal_id(c.text), c.plain) << c.text;
}

TEST(TextRules, CollectingCharacters) {
  EXPECT_EQ(collect_identifier_chars("Ab-9_x.y/zé-", 100), "Ab-9xyz-");
  EXPECT_EQ(collect_identifier_chars("a_b_c_d", 3), "abc");  // skipped characters are not counted
  EXPECT_EQ(collect_identifier_chars("abc", 0), "");
  EXPECT_EQ(collect_identifier_chars("ééé", 2), "");
  // The visible-text rule is the one truncate_text gives.
  EXPECT_EQ(collect_visible_text("a\r\nb\tc", 3), "a\nb");
  EXPECT_EQ(collect_visible_text("abc", 0), "");
  EXPECT_EQ(lower_hex_string(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(lower_hex_string(""), "");
}

TEST(TextRules, BoundedTextList) {
  const auto bounded = [](std::vector<std::string> list, std::size_t n, std::size_t m) {
    return is_bounded_text_list(list, n, m);
  };
  EXPECT_TRUE(bounded({}, 0, 1));
  EXPECT_TRUE(bounded({"a", "bb"}, 2, 2));
  EXPECT_FALSE(bounded({"a", "bb", "c"}, 2, 2));  // too many
  EXPECT_FALSE(bounded({"a", "bbb"}, 2, 2));      // too long
  EXPECT_TRUE(bounded({"\xc3\xa9\xc3\xa9"}, 1, 2));  // counted in characters, not bytes
  EXPECT_FALSE(bounded({""}, 1, 2));
  EXPECT_FALSE(bounded({"a", "a"}, 2, 2));
  EXPECT_TRUE(bounded({"a", "A"}, 2, 2));  // compared byte for byte
  EXPECT_FALSE(bounded({"a\n"}, 1, 2));    // a line feed is a control character here
  EXPECT_FALSE(bounded({"\xc2\x85"}, 1, 2));
  EXPECT_TRUE(bounded({"\xc2\xa0"}, 1, 2));
}

TEST(TextRules, ContentHashPrefix) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sha256:ab12", "ab12"}, {"ab12", "ab12"},       {"sha256:", ""},
      {"sha256", "sha256"},    {"SHA256:ab", "SHA256:ab"}, {"xsha256:ab", "xsha256:ab"},
  };
  for (const auto& [text, bare] : cases) EXPECT_EQ(strip_sha256_prefix(text), bare) << text;
}

}  // namespace
}  // namespace qor::orchestrator::text_rules_test

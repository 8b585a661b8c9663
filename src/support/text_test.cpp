#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::support::text_test {
namespace {

struct Mapping {
  std::string in;
  std::string want;
};

TEST(Text, LowercaseIsTheFullDefaultMapping) {
  const std::vector<Mapping> cases = {
      {"", ""},
      {"Hello, World 123", "hello, world 123"},
      {"ΣΑΣ", "σας"},                    // final sigma at the end of a word
      {"ΟΔΟΣ ΣΑΣ.", "οδος σας."},        // ... also before a space or punctuation
      {"Σ", "σ"},                        // a lone sigma is not final
      {"ΑΣΑ", "ασα"},                    // inside a word
      {"İstanbul", "i\u0307stanbul"},    // dotted capital I keeps its dot (root locale)
      {"I", "i"},                        // no Turkish dotless i
      {"ẞ", "ß"},
      {"ＡＢＣ", "ａｂｃ"},               // full-width letters map within their block
      {"Ǆ", "ǆ"},
      {"日本語", "日本語"},
      {"a\xFF" "B", "a\uFFFD" "b"},      // ill-formed bytes come out as U+FFFD
      {"\xF0\x9F\x98" "A\xC0\xAF", "\uFFFD" "a\uFFFD\uFFFD"},  // one per maximal subpart
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.in), c.want) << c.in;
}

TEST(Text, UppercaseIsTheFullDefaultMapping) {
  const std::vector<Mapping> cases = {
      {"straße", "STRASSE"},  // one character becomes two
      {"ﬁ", "FI"},
      {"σας", "ΣΑΣ"},
      {"i", "I"},
      {"ǆ", "Ǆ"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_uppercase(c.in), c.want) << c.in;
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t ws : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                      U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F',
                      U'\u3000'}) {
    EXPECT_TRUE(is_white_space(ws)) << static_cast<unsigned>(ws);
  }
  for (char32_t not_ws : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'\u0008', U'\u001F'}) {
    EXPECT_FALSE(is_white_space(not_ws)) << static_cast<unsigned>(not_ws);
  }
}

TEST(Text, TrimAndBlank) {
  const std::vector<Mapping> trims = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\u3000全角\u3000", "全角"},             // ideographic space
      {"\u00A0\u2028x\u0085\t\r\n", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},       // zero-width space is not white space
      {"\uFEFFx", "\uFEFFx"},
      {" \xA0 x", "\xA0 x"},                    // a stray byte is not white space
      {"x \xE3\x80", "x \xE3\x80"},             // nor is a cut-off U+3000
      {"\u3000 \u3000", ""},
  };
  for (const auto& c : trims) EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
  EXPECT_EQ(trim_white_space_start("\u3000 a \u3000"), "a \u3000");
  EXPECT_EQ(trim_white_space_end("\u3000 a \u3000"), "\u3000 a");

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\u3000\u00A0"));
  EXPECT_FALSE(is_blank("\u200B"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, Nfkc) {
  const std::vector<Mapping> cases = {
      {"", ""},
      {"ｆｕｌｌ－ｗｉｄｔｈ１２３", "full-width123"},
      {"（株）", "(株)"},
      {"①②", "12"},
      {"ﬁ", "fi"},
      {"㍿", "株式会社"},
      {"ｶﾞ", "ガ"},                  // half-width katakana and voiced mark compose
      {"e\u0301", "\u00E9"},         // composition
      {"\u3000", " "},               // the ideographic space becomes a plain space
      {"Ａ\xFF", "A\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_nfkc(c.in), c.want) << c.in;
}

TEST(Text, AsciiCaseInsensitive) {
  EXPECT_EQ(to_ascii_lowercase("Content-TYPE: É"), "content-type: É");
  EXPECT_EQ(to_ascii_uppercase("utf-8 é"), "UTF-8 é");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Length", "content-length"));
  EXPECT_FALSE(equals_ignore_ascii_case("É", "é"));  // non-ASCII is compared exactly
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));   // 0x5B and 0x7B are not letters
  EXPECT_TRUE(starts_with_ignore_ascii_case("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("http", "https"));
  EXPECT_EQ(compare_ignore_ascii_case("ABC", "abc"), 0);
  EXPECT_LT(compare_ignore_ascii_case("abc", "ABD"), 0);
  EXPECT_GT(compare_ignore_ascii_case("abcd", "ABC"), 0);
  EXPECT_GT(compare_ignore_ascii_case("Z", "_"), 0);  // "z" (0x7A) sorts after "_" (0x5F)
}

TEST(Text, TruncateTextDropsControlCharactersThenCounts) {
  const struct {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"a\nb", 3, "a\nb"},                        // a line feed stays and counts
      {"a\r\tb\x7f", 2, "ab"},                    // CR, tab and DEL dropped, not counted
      {std::string("a\0b", 3), 2, "ab"},
      {"\xc2\x85\xc2\x9f\xc2\xa0x", 2, "\xc2\xa0x"},  // U+0085 and U+009F are controls, U+00A0 is not
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // scalars, not bytes
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"a\xff" "b", 2, "a\xef\xbf\xbd"},               // ill-formed byte: one U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_text(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  // A 300-character status is cut to its first 200.
  EXPECT_EQ(truncate_text(std::string(300, 's'), 200), std::string(200, 's'));
}

}  // namespace
}  // namespace qor::support

/*
 * Checks the decoder, the validator, lossy repair, the encoder and the iterator against byte
 * strings written out by hand. Two tables cover error positions and replacement counts, and a full
 * sweep then compares decoding and encoding for each value up to U+10FFFF. The sweep builds its
 * input with a separate encoder, so that surrogates reach the decoder as bytes. Cases are streamed
 * through PrintToString because many are not printable text.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qor::support::utf8_test {
namespace {

// Spelled as bytes rather than built with encode_utf8, so the expected strings do not depend on
// the code under test.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidationAndErrorPosition) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> want;
  };
  // Literals such as "\x82" "a" are split because a hex escape takes in every hex digit that
  // follows, and "a" is one. The NUL case passes its length, as the text would otherwise end at
  // the NUL. In the cases with seven ASCII bytes before the lead byte, the first eight-byte word
  // contains a high bit, so the check must go on byte by byte and still report offset 7.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", std::nullopt},
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", std::nullopt},  // U+10000 and U+10FFFF
      {std::string("a\0b", 3), std::nullopt},               // NUL is a scalar value
      {"ab\x80", Utf8Error{2, 1}},                           // stray continuation
      {"\xC0\xAF", Utf8Error{0, 1}},                         // overlong "/"
      {"\xC1\xBF", Utf8Error{0, 1}},
      {"\xE0\x80\xAF", Utf8Error{0, 1}},                     // overlong three-byte
      {"\xF0\x8F\xBF\xBF", Utf8Error{0, 1}},                 // overlong four-byte
      {"x\xED\xA0\x80", Utf8Error{1, 1}},                    // surrogate U+D800
      {"\xED\xBF\xBF", Utf8Error{0, 1}},                     // surrogate U+DFFF
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},                 // U+110000
      {"\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"\xFF", Utf8Error{0, 1}},
      {"\xE2\x82" "a", Utf8Error{0, 2}},                     // cut short mid-text
      {"\xF0\x9F\x98" "a", Utf8Error{0, 3}},
      {"ok\xE2\x82", Utf8Error{2, std::nullopt}},            // cut short by the end
      {"\xF0\x9F\x98", Utf8Error{0, std::nullopt}},
      {"\xC2", Utf8Error{0, std::nullopt}},
      // Around and after runs of eight ASCII bytes.
      {"1234567\xC2\x80" "89abcdef", std::nullopt},
      {"12345678\xFF", Utf8Error{8, 1}},
      {"1234567\xE2\x82" "abcdefgh", Utf8Error{7, 2}},
      {"123456789abcdef\xE2\x82", Utf8Error{15, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_utf8(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.want.has_value()) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string want;
    std::size_t scalars;
  };
  // The scalar count is that of the repaired text. For E0 80 80 the second byte is below the A0
  // that E0 requires, so E0 is replaced alone, and each 80 left over is then a stray continuation
  // byte: three replacements. E2 82 E2 82 AC loses just its first two bytes, because the second E2
  // starts a complete sequence.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "caf\xC3\xA9", 4},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
      {"\xF0\x9F\x98", R, 1},                    // truncated sequence: one replacement
      {"\xF0\x9F\x98" "a", R + "a", 2},
      {"\xC0\xAF", R + R, 2},                    // C0 never starts a sequence
      {"\xE0\x80\x80", R + R + R, 3},            // overlong: second byte out of range
      {"\xED\xA0\x80", R + R + R, 3},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 4},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R, 5},
      {"a\x80" "b", "a" + R + "b", 3},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC", 2},
      {"\xFF\xFE", R + R, 2},
      {R, R, 1},                                 // a real U+FFFD stays one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(count_scalar_values(c.bytes), c.scalars) << ::testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes)));
  }
  // Three two-byte Greek letters, a space and one four-byte symbol: 11 bytes but 5 scalar values.
  EXPECT_EQ(count_scalar_values("ΣΑΣ 𝄞"), 5u);
}

// The shortest encoding of any value up to U+10FFFF, surrogates included.
std::string raw_encoding(char32_t cp) {
  // Unlike append_utf8, surrogates are not swapped for U+FFFD here: 0xD800 becomes ED A0 80, which
  // the sweep below needs to see rejected.
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  } else if (cp < 0x10000) {
    out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return out;
}

TEST(Utf8, EveryCodePointDecodesExceptSurrogates) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string bytes = raw_encoding(cp);
    const Utf8Decoded d = decode_utf8_at(bytes, 0);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    ASSERT_EQ(d.valid, !surrogate) << std::hex << static_cast<std::uint32_t>(cp);
    // Surrogates are left out of the round trip, since encode_utf8 would return the bytes of
    // U+FFFD for them.
    if (!surrogate) {
      ASSERT_EQ(d.code_point, cp);
      ASSERT_EQ(d.length, bytes.size());
      ASSERT_EQ(encode_utf8(cp), bytes);
    }
  }
}

TEST(Utf8, EncodeAndIterate) {
  EXPECT_EQ(encode_utf8(U'A'), "A");
  EXPECT_EQ(encode_utf8(U'\u00E9'), "\xC3\xA9");
  EXPECT_EQ(encode_utf8(U'\u20AC'), "\xE2\x82\xAC");
  EXPECT_EQ(encode_utf8(U'\U0010FFFF'), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(encode_utf8(0xD800), R);
  EXPECT_EQ(encode_utf8(0x110000), R);

  // One item of each kind: "a" at offset 0, a two-byte letter at 1, the invalid FF at 3 and a
  // four-byte sequence at 4. The bad byte must take up exactly one byte for the last offset to
  // come out right.
  const std::string text = "a\xC3\xA9\xFF\xF0\x9F\x98\x80";
  std::vector<Utf8View::Item> items;
  for (const auto& item : Utf8View(text)) items.push_back(item);
  ASSERT_EQ(items.size(), 4u);
  const std::vector<std::tuple<char32_t, std::size_t, std::size_t, bool>> want = {
      {U'a', 0, 1, true}, {U'\u00E9', 1, 2, true}, {U'\uFFFD', 3, 1, false},
      {U'\U0001F600', 4, 4, true}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Item has no equality operator, so its four fields are compared as a tuple.
    EXPECT_EQ(std::make_tuple(items[i].code_point, items[i].offset, items[i].length,
                              items[i].valid),
              want[i])
        << i;
  }
  // Offset 0 is already the text size here, so begin() loads the end item without decoding
  // anything.
  EXPECT_EQ(Utf8View("").begin(), Utf8View("").end());
}

}  // namespace
}  // namespace qor::support

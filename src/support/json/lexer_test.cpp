/*
 * Runs the lexer over short texts and compares what it yields, down to the exact error wording and
 * position. Syntax, error and depth cases go through a helper that skips one value and then
 * demands the end of the text, so no values are built there. String and number cases call the
 * reading methods directly and check the decoded bytes or the chosen number kind. The container
 * cases make the calls one by one, in the order a record decoder has to keep: enter, advance, keys
 * or elements, end, leave.
 */
#include "support/json/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qor::support::json::lexer_test {
namespace {

// Reads one whole text the way every reader does: one value, then only
// whitespace. Returns the error text, or "" when the text is good.
std::string scan(std::string_view text, std::size_t max_depth = 127) {
  Lexer lex(text, max_depth);
  // The first failure wins: finish() runs only after a complete value, so trailing bytes are
  // reported only when the value itself was good.
  if (auto r = lex.skip_value(); !r) return r.error().message;
  if (auto r = lex.finish(); !r) return r.error().message;
  return "";
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(LexerErrors, MessagesAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\nx", "trailing characters at line 3 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1x", "trailing characters at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\", \"\xc3\x28\"]", "invalid unicode code point at line 1 column 11"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan(c.text), c.message) << "input: " << c.text;
  }
}

TEST(LexerErrors, GoodTextsPass) {
  // A huge exponent is no error when the result is zero: 1e-99999999999 underflows, and
  // 0e99999999999 has a zero mantissa.
  const std::string good[] = {
      " {\"a\" : [1, -2.5e3, true, false, null, \"x\"] , \"b\":{}}\r\n\t",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
      "0", "-0", "1e-99999999999", "0e99999999999", "[[],{}]",
  };
  for (const auto& g : good) EXPECT_EQ(scan(g), "") << "input: " << g;
}

TEST(LexerDepth, LimitCountsTheOutermostLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(scan(ok), "");
  // The 128th bracket is refused while only peeked at, so the column is that bracket's own, 128.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(scan(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int k = 0; k < 3; ++k) objects += "{\"a\":";
  objects += "1}}}";
  EXPECT_EQ(scan(objects, 3), "");
  // Each {"a": is five bytes, so behind the added '[' the third object opens at offset 11, which
  // is column 12. It would be the fourth level where three are allowed.
  EXPECT_EQ(scan("[" + objects + "]", 3), "recursion limit exceeded at line 1 column 12");
}

std::string decode(std::string_view text) {
  Lexer lex(text);
  auto s = lex.read_string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and compiles only in void
  // functions. After a failure the caller gets an empty string.
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : std::string();
}

TEST(LexerStrings, EscapesDecode) {
  EXPECT_EQ(decode(R"("\"\\\/\b\f\n\r\t")"), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(decode(R"("\u00e9\u00E9")"), "\xc3\xa9\xc3\xa9");
  // The pair combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8.
  EXPECT_EQ(decode(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
  // The length is given explicitly because a string built from the literal "\0" would stop at the
  // null byte and be empty.
  EXPECT_EQ(decode(R"("\u0000")"), std::string(1, '\0'));
  EXPECT_EQ(decode("\"a\xc3\xa9z\""), "a\xc3\xa9z");
  Lexer lex(R"("ab"  )");
  ASSERT_TRUE(lex.read_string());
  EXPECT_EQ(lex.offset(), 4u);  // the closing quote is consumed, nothing after it
}

Number number(std::string_view text) {
  Lexer lex(text);
  auto n = lex.read_number();
  EXPECT_TRUE(n.has_value()) << text << ": " << (n ? "" : n.error().message);
  // Shows that the whole text was taken as the number, not just a valid prefix of it.
  EXPECT_TRUE(lex.at_end()) << text;
  return n ? *n : Number{};
}

TEST(LexerNumbers, Classification) {
  using K = Number::Kind;
  struct U { const char* text; std::uint64_t v; };
  for (auto [t, v] : {U{"0", 0}, U{"7", 7}, U{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}}) {
    Number n = number(t);
    EXPECT_EQ(n.kind, K::u64) << t;
    EXPECT_EQ(n.u, v) << t;
  }
  struct I { const char* text; std::int64_t v; };
  // The lowest value matters because its magnitude, 2^63, does not fit a positive int64.
  for (auto [t, v] : {I{"-1", -1}, I{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}}) {
    Number n = number(t);
    EXPECT_EQ(n.kind, K::i64) << t;
    EXPECT_EQ(n.i, v) << t;
  }
  struct F { const char* text; double v; };
  // The first two lie one step outside the 64-bit ranges. 1.0 and 1e3 are whole, but a written
  // fraction or exponent is enough to make them f64.
  const F floats[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.0", 1.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"-2.5e+2", -250.0},
      {"0.30000000000000004", 0.1 + 0.2},
      {"9007199254740993.0", 9007199254740992.0},   // tie rounds to even
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& f : floats) {
    Number n = number(f.text);
    EXPECT_EQ(n.kind, K::f64) << f.text;
    // Exact equality on purpose: a result off by one unit in the last place must fail.
    EXPECT_EQ(n.f, f.v) << f.text;
  }
  Number neg_zero = number("-0");
  EXPECT_EQ(neg_zero.kind, K::f64);
  // Negative zero compares equal to 0.0, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(neg_zero.f));
  EXPECT_TRUE(std::signbit(number("-1e-400").f));
}

TEST(LexerContainers, StepwiseReadingForRecordDecoders) {
  Lexer lex(R"( {"a": [1, 2], "b": "x"} )");
  ASSERT_EQ(lex.peek_nonspace(), '{');
  ASSERT_TRUE(lex.enter());
  lex.advance();
  bool first = true;
  std::string key;
  // Compared with true because the result has three outcomes: testing the expected alone would
  // also accept a false, meaning no further member.
  ASSERT_EQ(lex.object_next_key(first, key), true);
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(lex.object_colon());
  ASSERT_TRUE(lex.skip_value());
  ASSERT_EQ(lex.object_next_key(first, key), true);
  EXPECT_EQ(key, "b");
  // A decoder that refuses a key reports right after the key was read.
  EXPECT_EQ(lex.error("duplicate field `b`").message, "duplicate field `b` at line 1 column 18");
  ASSERT_TRUE(lex.object_colon());
  // The value has to be consumed before the next key is asked for, since that call looks for a
  // comma or the closing brace.
  ASSERT_TRUE(lex.skip_value());
  ASSERT_EQ(lex.object_next_key(first, key), false);
  ASSERT_TRUE(lex.end_object());
  lex.leave();
  EXPECT_TRUE(lex.finish());
}

TEST(LexerContainers, FixedLengthArrayStopsEarly) {
  struct Case { const char* text; const char* message; };
  const Case cases[] = {
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1,2 3]", "trailing characters at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Lexer lex(c.text);
    lex.advance();
    bool first = true;
    for (int k = 0; k < 2; ++k) {
      // Reads exactly two elements and never asks for a third, so end_array() is what meets the
      // surplus.
      ASSERT_EQ(lex.array_has_next(first), true) << c.text;
      ASSERT_TRUE(lex.skip_value()) << c.text;
    }
    auto end = lex.end_array();
    // Must stop the test here, as error() may not be called on a result that holds no error.
    ASSERT_FALSE(end) << c.text;
    EXPECT_EQ(end.error().message, c.message);
  }
}

}  // namespace
}  // namespace qor::support::json

/*
 * Pins the reader, the writers and the small helpers declared in json.h by comparing exact output
 * bytes and whole error messages. Most cases turn text into a value with must_parse or parse, then
 * write it back with write_compact, which makes number kind and member order visible as text.
 * Tables of cases drive the escapes, float forms, errors and member removal, and ChunkSink stands
 * in for a real output to observe streaming. The tests share no state, so each can run alone.
 */
#include "support/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qor::support::json::json_test {
namespace {

// Uses EXPECT rather than ASSERT because a gtest ASSERT needs a function returning void. After a
// failed read the test goes on with a null value, and the failure names the text and the reader's
// message.
Value must_parse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Value();
}

TEST(JsonRead, BuildsValuesWithNumberKinds) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it has to
  // arrive as a float.
  Value v = must_parse(R"( {"u": 7, "i": -7, "f": 7.0, "big": 18446744073709551616, "z": -0,
                           "s": "a\u00e9", "l": [true, false, null], "o": {}} )");
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  // is_number_integer() is also true for unsigned values in nlohmann, so the second half is what
  // proves that -7 is held as signed.
  EXPECT_TRUE(v["i"].is_number_integer() && !v["i"].is_number_unsigned());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["big"].is_number_float());
  // signbit is needed here because -0.0 == 0.0 would hide a lost sign.
  EXPECT_TRUE(v["z"].is_number_float() && std::signbit(v["z"].get<double>()));
  EXPECT_EQ(v["s"], "a\xc3\xa9");
  EXPECT_EQ(v["l"], Value::parse("[true,false,null]"));
  EXPECT_TRUE(v["o"].is_object() && v["o"].empty());
  EXPECT_EQ(write_compact(v),
            R"({"u":7,"i":-7,"f":7.0,"big":1.8446744073709552e19,"z":-0.0,"s":"aé","l":[true,false,null],"o":{}})");
}

TEST(JsonRead, NegativeZeroWithoutFractionCanBeHeldAsAnInteger) {
  auto v = parse(R"([-0,-0.0,-0e0,0,-1])", {.integer_negative_zero = true});
  ASSERT_TRUE(v);
  // Only the first element changes kind under the option: "-0.0" and "-0e0" have a fraction or an
  // exponent and stay floats. An integer has no negative zero, so the sign is gone from the
  // written text.
  EXPECT_TRUE((*v)[0].is_number_integer() && !(*v)[0].is_number_unsigned());
  EXPECT_EQ(write_compact(*v), "[0,-0.0,-0.0,0,-1]");
  EXPECT_EQ(write_compact(must_parse("[-0]")), "[-0.0]");
}

TEST(JsonRead, RepeatedKeyKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(write_compact(must_parse(R"({"a":null,"b":2,"a":{"x":1},"c":3,"a":4})")), R"({"a":4,"b":2,"c":3})");
  // Large objects take the indexed path; the rule is the same.
  std::string text = "{";
  for (int k = 0; k < 100; ++k) {
    // Some values are nested objects, read while the outer index is live.
    std::string value = k % 10 == 0 ? R"({"n":{"m":[)" + std::to_string(k) + "]}}" : std::to_string(k);
    text += "\"k" + std::to_string(k) + "\":" + value + ",";
  }
  text += "\"k5\":\"last\",\"k99\":\"end\"}";
  Value v = must_parse(text);
  // The text holds 102 members but 100 distinct keys: the second "k5" and "k99" replace values
  // instead of adding members.
  ASSERT_EQ(v.size(), 100u);
  auto it = v.begin();
  // Steps to the sixth member to show that "k5" still sits where it was first written, although
  // its last value came at the end of the text.
  std::advance(it, 5);
  EXPECT_EQ(it.key(), "k5");
  EXPECT_EQ(*it, "last");
  EXPECT_EQ(v.back(), "end");
  EXPECT_EQ(write_compact(v["k90"]), R"({"n":{"m":[90]}})");
}

TEST(JsonRead, ErrorsCarryPositions) {
  struct Case { const char* text; const char* message; };
  // Lines count from 1, and the column is that of the offending byte within its line. In the third
  // text the line "  2,]" has its bracket as fifth byte, hence column 5. The empty text has no
  // byte to name and gives column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1}\n{\"b\":2}", "trailing characters at line 2 column 1"},
      {"{\n  \"a\": [1,\n  2,]\n}", "trailing comma at line 3 column 5"},
      {"[\"\\q\"]", "invalid escape at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(JsonRead, DepthLimitIsAnOption) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is inclusive: 128 nested arrays pass, and the 129th opening bracket is the one
  // refused, so the column equals the depth that was too much.
  EXPECT_TRUE(parse(nest(128)));
  EXPECT_EQ(parse(nest(129)).error().message, "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse(nest(3), {.max_depth = 2}).error().message, "recursion limit exceeded at line 1 column 3");
}

TEST(JsonRead, ReadValueStopsAfterTheValue) {
  Lexer lex(R"( [1, {"a": "b"}] , 2)");
  auto v = read_value(lex);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), R"([1,{"a":"b"}])");
  // The space after the array may or may not have been consumed by read_value, so the check looks
  // at the next byte that is not whitespace. Depth 0 shows that both containers were left again.
  EXPECT_EQ(lex.peek_nonspace(), ',');
  EXPECT_EQ(lex.depth(), 0u);
}

TEST(JsonWrite, StringEscapes) {
  // The fields are std::string, not const char*, because the NUL case would otherwise end before
  // its first byte.
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xf0\x9f\x98\x80 ok", "\"\xf0\x9f\x98\x80 ok\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(c.in, out);
    EXPECT_EQ(out, c.out);
    // The same literal must come out when the string is written as a value, so both entry points
    // are held to one set of escapes.
    EXPECT_EQ(write_compact(Value(c.in)), c.out);
  }
}

TEST(JsonWrite, FloatForms) {
  struct Case { double in; const char* out; };
  // The cases surround the switches between plain and exponent form: 0.00001 is plain and 1e-6 is
  // not, 1e15 is plain and 1e16 is not. 1234567890123456.7 is stored as ...456.75, since doubles
  // of that size lie 0.25 apart, and "...456.8" is the shortest text that reads back to it.
  const Case cases[] = {
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {12.5, "12.5"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {1e16, "1e16"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.25e17, "1.25e17"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_f64(c.in), c.out) << c.in;
    // Infinity and NaN are written as null, which has no number to read back. The == below accepts
    // either zero, so the sign of -0.0 is covered by the text comparison above.
    if (std::isfinite(c.in)) {
      // The form reads back to the same value.
      auto back = parse(c.out);
      ASSERT_TRUE(back) << c.out;
      EXPECT_EQ(back->get<double>(), c.in) << c.out;
    }
  }
}

TEST(JsonWrite, IntegersAndNesting) {
  Value v = Value::object();
  // Both ends of the 64-bit range must be written as exact integers; going through a double would
  // round them.
  v["max"] = std::numeric_limits<std::uint64_t>::max();
  v["min"] = std::numeric_limits<std::int64_t>::min();
  v["list"] = Value::array({1, Value::array(), Value::object(), "x"});
  EXPECT_EQ(write_compact(v), R"({"max":18446744073709551615,"min":-9223372036854775808,"list":[1,[],{},"x"]})");
}

TEST(JsonWrite, PrettyForm) {
  Value v = must_parse(R"({"a":1,"b":[true,{"c":null,"d":[]}],"e":{},"f":"x\n"})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": null,\n"
            "      \"d\": []\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": \"x\\n\"\n"
            "}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(2.0), "2.0");
}

// Keeps every accepted chunk as its own string, so a test can check the chunk sizes as well as the
// joined text. It refuses once fail_after_ chunks are stored; the default is never reached in
// practice.
class ChunkSink : public ByteSink {
 public:
  explicit ChunkSink(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  bool write(std::string_view bytes) override {
    if (chunks.size() >= fail_after_) return false;
    chunks.emplace_back(bytes);
    return true;
  }
  std::vector<std::string> chunks;

 private:
  std::size_t fail_after_;
};

TEST(JsonWrite, StreamsInBoundedChunks) {
  Value v = Value::array();
  // Each element is a list of pairs whose first part is a string, which nlohmann turns into an
  // object. At 30 to 40 bytes each, the 20000 elements give well over 700,000 bytes, enough for
  // several chunks.
  for (int k = 0; k < 20000; ++k) v.push_back({{"id", k}, {"name", "item number " + std::to_string(k)}});
  ChunkSink sink;
  ASSERT_TRUE(write_compact(v, sink));
  ASSERT_GT(sink.chunks.size(), 2u);
  std::string joined;
  for (const auto& c : sink.chunks) {
    // The bound is above 64 KiB because a chunk is handed on after the buffer has grown past that
    // size, so it may be somewhat larger.
    EXPECT_LT(c.size(), 80u * 1024);
    joined += c;
  }
  EXPECT_EQ(joined, write_compact(v));
  // Takes the first chunk and refuses the second, so the refusal comes in the middle of the text.
  ChunkSink failing(1);
  EXPECT_FALSE(write_compact(v, failing));
}

TEST(JsonRoundTrip, TextValueText) {
  const char* texts[] = {
      R"({"b":1,"a":[-1,0.5,1e-7,"\u0001\"\\/é"],"c":{"d":null,"e":false}})",
      R"([18446744073709551615,-9223372036854775808,1.7976931348623157e308,5e-324])",
  };
  for (const char* t : texts) {
    Value v = must_parse(t);
    std::string once = write_compact(v);
    Value again = must_parse(once);
    // Ordered comparison, so a change in member order fails here too. The text is compared with
    // the first written text, not with the input, which may spell an escape or a number
    // differently.
    EXPECT_TRUE(equal_strict(v, again, true)) << t;
    EXPECT_EQ(write_compact(again), once);
  }
}

TEST(JsonDigest, CompactTextFingerprint) {
  // SHA-256 of the two bytes "{}".
  EXPECT_EQ(digest_json_value(Value::object()),
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Pairs that differ in member order, or in integer against float, give different compact text
  // and so must give different digests.
  EXPECT_NE(digest_json_value(must_parse(R"({"a":1,"b":2})")), digest_json_value(must_parse(R"({"b":2,"a":1})")));
  EXPECT_NE(digest_json_value(must_parse("1")), digest_json_value(must_parse("1.0")));
}

TEST(JsonHelpers, RemoveMemberMovesLastIntoPlace) {
  struct Case { const char* before; const char* key; bool removed; const char* after; };
  // Removing "a" puts "d" first instead of shifting everything left. Removing the last member
  // moves nothing, and a missing key or an array leaves the value as it was.
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3,"d":4})", "a", true, R"({"d":4,"b":2,"c":3})"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "c", true, R"({"a":1,"b":2,"d":4})"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "d", true, R"({"a":1,"b":2,"c":3})"},
      {R"({"a":1})", "a", true, R"({})"},
      {R"({"a":1})", "z", false, R"({"a":1})"},
      {R"([1,2])", "a", false, R"([1,2])"},
  };
  for (const auto& c : cases) {
    Value v = must_parse(c.before);
    EXPECT_EQ(remove_member_swap_last(v, c.key), c.removed) << c.before << " - " << c.key;
    EXPECT_EQ(write_compact(v), c.after) << c.before << " - " << c.key;
  }
}

TEST(JsonHelpers, StrictEquality) {
  EXPECT_FALSE(equal_strict(must_parse("1"), must_parse("1.0")));
  EXPECT_TRUE(equal_strict(Value(std::uint64_t{5}), Value(std::int64_t{5})));
  // Both numbers have the same 64 bits, so a comparison that merely cast one side to the other's
  // type would call them equal.
  EXPECT_FALSE(equal_strict(Value(std::int64_t{-1}), Value(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_TRUE(equal_strict(must_parse("[0.5,-0.0]"), must_parse("[0.5,0.0]")));
  EXPECT_FALSE(equal_strict(must_parse("[[1]]"), must_parse("[[1.0]]")));
  Value ab = must_parse(R"({"a":1,"b":{"c":[2]}})");
  Value ba = must_parse(R"({"b":{"c":[2]},"a":1})");
  EXPECT_TRUE(equal_strict(ab, ba));
  EXPECT_FALSE(equal_strict(ab, ba, true));
  EXPECT_FALSE(equal_strict(ab, must_parse(R"({"a":1,"b":{"c":[2.0]}})")));
  EXPECT_FALSE(equal_strict(must_parse(R"({"a":1})"), must_parse(R"({"b":1})")));
  EXPECT_FALSE(equal_strict(must_parse("null"), must_parse("false")));
}

TEST(JsonCanonical, SortsMembersByKeyBytesAtEveryDepth) {
  struct Case {
    std::string_view input;
    std::string_view canonical;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      // A prefix sorts first; uppercase before lowercase; multi-byte UTF-8 after ASCII.
      {R"({"b":0,"ab":0,"\u00e9":0,"a":0,"B":0})", "{\"B\":0,\"a\":0,\"ab\":0,\"b\":0,\"\xc3\xa9\":0}"},
      // Objects inside arrays are sorted; arrays keep their order.
      {R"([{"z":{"y":1,"x":2}},[3,1,2]])", R"([{"z":{"x":2,"y":1}},[3,1,2]])"},
      // Escapes and numbers as the compact writer gives them; "/" and non-ASCII stay bytes.
      {"{\"t\":\"a\\nb/\\u00e9\\u0001\",\"f\":1.0,\"g\":0.25,\"h\":1e21,\"i\":-3}",
       "{\"f\":1.0,\"g\":0.25,\"h\":1e21,\"i\":-3,\"t\":\"a\\nb/\xc3\xa9\\u0001\"}"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_canonical(must_parse(c.input)), c.canonical) << c.input;
  EXPECT_EQ(write_canonical(must_parse(R"({"b":1,"a":[true,null,"x"]})")).size(), 27u);
}

}  // namespace
}  // namespace qor::support::json

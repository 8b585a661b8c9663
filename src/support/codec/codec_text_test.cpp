// Decoding straight from text: the value rules with positions, and the
// refusals that only text can show.

#include <gtest/gtest.h>

#include "support/codec/codec.h"
#include "support/codec/codec_test_records.h"

namespace qor::codec::testing::codec_text_test {
namespace {

// One row of a table. The target type is hidden behind the decode pointer, so rows for different
// records can share one vector.
struct Case {
  const char* what;
  std::string (*decode)(std::string_view);
  std::string input;
  // The actual result is a std::string, so EXPECT_EQ compares characters here and not pointers.
  const char* expected;  // "ok" or the exact message
};

// Uses EXPECT and not ASSERT, so a failing row does not stop the rows after it. The label and
// input are printed because the reported source line is the same for all rows.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.decode(c.input), c.expected) << c.what << ": " << c.input;
  }
}

// A column is the count of bytes read on the current line. For a key it is the closing quote: in
// the first row the second `sourceId` fills columns 17 to 26. A scalar of the wrong type is
// reported at its last byte, as null at 12, but an opening bracket is not yet consumed, so the `[`
// in column 9 is reported at 8.
TEST(CodecText, KeysAndPositions) {
  // A key counts as seen once it has been read, whatever its value was, so an earlier null or an
  // equal value does not excuse the repeat.
  run({
      {"repeated key, just past it", &text_outcome<Choice>, R"({"sourceId":"a","sourceId":"b","role":"auto"})",
       "duplicate field `sourceId` at line 1 column 26"},
      {"repeated key whose first value was null", &text_outcome<Proof>,
       R"({"productId":"p","sha256":null,"sha256":"h","bytes":1})", "duplicate field `sha256` at line 1 column 39"},
      {"repeated key with equal values", &text_outcome<Single>, R"({"only":"a","only":"a"})",
       "duplicate field `only` at line 1 column 18"},
      {"repeated key in a record that skips unknown keys", &text_outcome<LooseChoice>,
       R"({"role":"auto","role":"auto"})", "duplicate field `role` at line 1 column 21"},
      {"unknown key, just past it", &text_outcome<Single>, R"({"x":1})", "unknown field `x`, expected `only` at line 1 column 4"},
      {"unknown key skipped", &text_outcome<LooseChoice>, R"({"x":[{"y":[null,1.5]}],"sourceId":"s","role":"auto"})",
       "ok"},
      {"a skipped value must still be well-formed", &text_outcome<LooseChoice>,
       R"({"x":tru,"sourceId":"s","role":"auto"})", "expected ident at line 1 column 9"},
      {"missing key, after the closing brace", &text_outcome<Step>, R"({"name":"n"})",
       "missing field `key` at line 1 column 12"},
      {"type error on a later line", &text_outcome<Single>, "{\n  \"only\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"type error at a bracket", &text_outcome<Single>, R"({"only":[1]})",
       "invalid type: sequence, expected a string at line 1 column 8"},
      {"record given a string", &text_outcome<Proof>, R"("x")",
       R"(invalid type: string "x", expected struct Proof at line 1 column 3)"},
      {"required text given null", &text_outcome<Single>, R"({"only":null})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"optional null and absent", &text_outcome<Proof>, R"({"productId":"p","sha256":null,"bytes":1})", "ok"},
  });
}

// An array that is too short is noticed at its closing bracket, and one that is too long at the
// first byte after the comma. In both rows for an overlong Choice that byte is in column 13; a `]`
// there makes it a trailing comma, anything else trailing characters. The extra element is never
// decoded, so its type does not matter.
TEST(CodecText, ArrayForm) {
  run({
      {"exact", &text_outcome<Choice>, R"(["s","auto"])", "ok"},
      {"too short, after the bracket", &text_outcome<Proof>, R"(["p"])",
       "invalid length 1, expected struct Proof with 3 elements at line 1 column 5"},
      {"defaults at the end", &text_outcome<Step>, R"(["k","n","s","d"])", "ok"},
      {"too long", &text_outcome<Choice>, R"(["s","auto","x"])", "trailing characters at line 1 column 13"},
      {"too long by a comma", &text_outcome<Choice>, R"(["s","auto",])", "trailing comma at line 1 column 13"},
      {"fixed-length list too long", &text_outcome<Bag>, R"({"pair":["a","b","c"]})",
       "trailing characters at line 1 column 18"},
      {"fixed-length list too short", &text_outcome<Bag>, R"({"pair":["a"]})",
       "invalid length 1, expected an array of length 2 at line 1 column 13"},
      {"element type", &text_outcome<Proof>, R"(["p",null,-1])",
       "invalid value: integer `-1`, expected u64 at line 1 column 12"},
  });
}

TEST(CodecText, Syntax) {
  run({
      {"empty", &text_outcome<Single>, "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", &text_outcome<Single>, " \n ", "EOF while parsing a value at line 2 column 1"},
      {"white space around", &text_outcome<Single>, " \r\n\t{\"only\":\"a\"}\n  ", "ok"},
      {"second value", &text_outcome<Single>, R"({"only":"a"} {})", "trailing characters at line 1 column 14"},
      {"missing colon", &text_outcome<Single>, R"({"only" "a"})", "expected `:` at line 1 column 9"},
      {"missing comma", &text_outcome<Choice>, R"({"sourceId":"s" "role":"auto"})",
       "expected `,` or `}` at line 1 column 17"},
      {"trailing comma in an object", &text_outcome<Single>, R"({"only":"a",})", "trailing comma at line 1 column 13"},
      {"unterminated object", &text_outcome<Single>, R"({"only":"a")", "EOF while parsing an object at line 1 column 11"},
      {"key not a string", &text_outcome<Single>, "{1:2}", "key must be a string at line 1 column 2"},
      {"unterminated list", &text_outcome<Bag>, R"({"names":["a")", "EOF while parsing a list at line 1 column 13"},
      {"trailing comma in a list", &text_outcome<Bag>, R"({"names":["a",]})", "trailing comma at line 1 column 15"},
      {"bad escape", &text_outcome<Single>, R"({"only":"\q"})", "invalid escape at line 1 column 11"},
      {"list given null", &text_outcome<Bag>, R"({"names":null})",
       "invalid type: null, expected a sequence at line 1 column 13"},
  });
}

// The written form decides before the value does: 1.0 and 1e3 are whole numbers but count as
// floating point and are refused for u64. -0 is treated the same way, since an integer has no
// negative zero. An integer in range of its target passes, and f64 takes integers too.
TEST(CodecText, Numbers) {
  // The largest u64, 2^64 - 1, has no exact double, so integers must not be read by way of one.
  run({
      {"u64 max", &text_outcome<Numbers>, R"({"u64":18446744073709551615})", "ok"},
      {"u64 negative", &text_outcome<Numbers>, R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"u64 fraction", &text_outcome<Numbers>, R"({"u64":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {"u64 negative zero", &text_outcome<Numbers>, R"({"u64":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {"u64 exponent", &text_outcome<Numbers>, R"({"u64":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
      {"u32 past max", &text_outcome<Numbers>, R"({"u32":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"u8 past max", &text_outcome<Numbers>, R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"i64 past max", &text_outcome<Numbers>, R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"f64 integer", &text_outcome<Numbers>, R"({"f64":-2})", "ok"},
      {"f64 boolean", &text_outcome<Numbers>, R"({"f64":true})",
       "invalid type: boolean `true`, expected f64 at line 1 column 11"},
  });
  // The magnitude 9223372036854775808 is one more than the largest i64. It is refused above
  // without a sign but is valid here with one, so the range check has to take the sign into
  // account.
  auto n = decode_text<Numbers>(R"({"f64":-2,"i64":-9223372036854775808})");
  // Must be fatal, because the next lines dereference n.
  ASSERT_TRUE(n) << n.error().message;
  // Comparing the optional with a plain number also fails when the member is absent.
  EXPECT_EQ(n->f64, -2.0);
  EXPECT_EQ(n->i64, std::numeric_limits<std::int64_t>::min());
}

// This dialect chooses by the first byte: a quote starts a word, a brace starts the one-key form,
// and anything else gives "expected value" without naming the type found. So null, true and an
// array all fail at column 1.
TEST(CodecText, EnumerationsScannedAsTokens) {
  // In the one-key form the content must be null and the closing brace must follow. In the row
  // with a second member, null ends at column 22 and the comma is at 23; the error is placed just
  // before that comma.
  run({
      {"word", &text_outcome<Binding>, R"("attach_to_bone")", "ok"},
      {"one-key form", &text_outcome<Binding>, R"({"merge_armature":null})", "ok"},
      {"one-key form with white space everywhere", &text_outcome<TokenDialect>,
       "{ \"mode\" : { \"merge_armature\" : null } }", "ok"},
      {"content not null", &text_outcome<Binding>, R"({"merge_armature":1})",
       "invalid type: integer `1`, expected unit at line 1 column 19"},
      {"content a map", &text_outcome<Binding>, R"({"merge_armature":{}})",
       "invalid type: map, expected unit at line 1 column 18"},
      {"content a damaged null", &text_outcome<Binding>, R"({"merge_armature":nul})", "expected ident at line 1 column 22"},
      {"empty object", &text_outcome<Binding>, "{}", "expected value at line 1 column 2"},
      {"second member", &text_outcome<Binding>, R"({"merge_armature":null,"attach_to_bone":null})",
       "expected value at line 1 column 22"},
      {"end inside the object", &text_outcome<Binding>, R"({"merge_armature":null)",
       "EOF while parsing an object at line 1 column 22"},
      {"key not a string", &text_outcome<Binding>, "{5:null}", "key must be a string at line 1 column 2"},
      {"null", &text_outcome<Binding>, "null", "expected value at line 1 column 1"},
      {"number", &text_outcome<TokenDialect>, R"({"mode":0})", "expected value at line 1 column 9"},
      {"boolean", &text_outcome<Binding>, "true", "expected value at line 1 column 1"},
      {"array", &text_outcome<Binding>, R"(["merge_armature"])", "expected value at line 1 column 1"},
      {"end of text", &text_outcome<Binding>, " ", "EOF while parsing a value at line 1 column 1"},
      {"other letter case", &text_outcome<Binding>, R"("Merge_Armature")",
       "unknown variant `Merge_Armature`, expected `merge_armature` or `attach_to_bone` at line 1 column 16"},
      {"unknown word in the one-key form", &text_outcome<Risk>, R"({"Cancel":null})",
       "unknown variant `Cancel`, expected one of `snapshot_and_continue`, `continue`, `cancel`, `not_required` at "
       "line 1 column 9"},
      {"escapes undone before matching", &text_outcome<Risk>, R"("canc\u0065l")", "ok"},
  });
}

// Here the message names the type it found, as for other values. The content error is placed at
// the end of the inner object: in {"mode":{"merge_armature":1}} the digit is at column 27 but the
// report says 28, the inner brace. The token dialect reports such a digit at its own column.
TEST(CodecText, EnumerationsReadAsValues) {
  run({
      {"word", &text_outcome<ValueDialect>, R"({"mode":"attach_to_bone"})", "ok"},
      {"one-key form", &text_outcome<ValueDialect>, R"({"mode":{"merge_armature":null}})", "ok"},
      {"number", &text_outcome<ValueDialect>, R"({"mode":5})",
       "invalid type: integer `5`, expected string or map at line 1 column 9"},
      {"empty object", &text_outcome<ValueDialect>, R"({"mode":{}})",
       "invalid value: map, expected map with a single key at line 1 column 10"},
      {"content not null", &text_outcome<ValueDialect>, R"({"mode":{"merge_armature":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 28"},
      {"a nested record keeps its own dialect", &text_outcome<Bag>, R"({"choices":[{"sourceId":"s","role":5}]})",
       "expected value at line 1 column 36"},
  });
}

// Level 127 is accepted and level 128 is refused at the bracket that opens it.
TEST(CodecText, NestingLimit) {
  // The prefix is 9 bytes long, so bracket number n stands at column 9 + n.
  auto nested = [](int depth) { return R"({"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  // The record's own object is the first level.
  EXPECT_EQ(text_outcome<Bag>(nested(126)), "ok");
  // The record and 127 arrays make 128 levels; the last opening bracket is at 9 + 127 = 136.
  EXPECT_EQ(text_outcome<Bag>(nested(127)), "recursion limit exceeded at line 1 column 136");
  std::string deep_tree;
  // Each round adds 20 bytes and two levels, the object and its `kids` array. After 64 rounds that
  // is 128 levels, with the last bracket at 64 * 20 = 1280. The text is never closed, which does
  // not matter because the limit is hit first.
  for (int i = 0; i < 64; ++i) deep_tree += R"({"name":"n","kids":[)";
  EXPECT_EQ(text_outcome<Tree>(deep_tree), "recursion limit exceeded at line 1 column 1280");
}

// The value of a key that a record skips is read through whatever its depth
// (it is dropped, so the limit has nothing to guard) and must still be
// well-formed; the reading does not recurse, so no depth can exhaust the stack.
TEST(CodecText, SkippedValuesAreExemptFromTheNestingLimit) {
  // Supplies both required keys after the skipped value, so "ok" also shows that reading resumed
  // at the right byte.
  const std::string tail = R"(,"sourceId":"s","role":"auto"})";
  // The prefix {"x": takes 5 bytes, so every expected column below is 5 more than the position
  // inside the value.
  auto skipped = [&](const std::string& value) { return text_outcome<LooseChoice>(R"({"x":)" + value + tail); };
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  // Alternates objects and arrays for 400 levels, so the reader has to know for each level which
  // bracket closes it.
  for (int i = 0; i < 200; ++i) objects += R"({"k":[1,)";
  objects += "null";
  for (int i = 0; i < 200; ++i) objects += "]}";
  struct SkipCase {
    std::string value;
    std::string expected;
  };
  // In the row with a million brackets, the single `]` closes only the innermost array. The tail
  // is then read as more elements: its comma is at 1000007, the string `sourceId` ends at 1000017,
  // and the colon at 1000018 is neither `,` nor `]`. Brackets inside a string, as in "]}", must
  // not count.
  const SkipCase cases[] = {
      {arrays(127), "ok"},
      {arrays(128), "ok"},
      {arrays(1'000'000), "ok"},
      {objects, "ok"},
      {R"([[{"a":[1,{"b":{}}],"c":"]}"}],[]])", "ok"},
      {std::string(1'000'000, '[') + "]", "expected `,` or `]` at line 1 column 1000018"},
      {"[[1,]]", "trailing comma at line 1 column 10"},
      {R"([{"a" 1}])", "expected `:` at line 1 column 12"},
      {R"([{"a":1,}])", "trailing comma at line 1 column 14"},
      {R"({"a":1]})", "expected `,` or `}` at line 1 column 12"},
      {"[1 2]", "expected `,` or `]` at line 1 column 9"},
      {"[}", "expected value at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 7"},
  };
  // The label is cut to 40 characters because some values run to two million.
  for (const auto& c : cases) EXPECT_EQ(skipped(c.value), c.expected) << c.value.substr(0, 40);
  // Kept values stay limited: the array and the record's own object make 128.
  EXPECT_EQ(text_outcome<Bag>(R"({"extra":)" + arrays(127) + "}"), "recursion limit exceeded at line 1 column 136");
}

// A leaf carried as text can fail in two ways: a value that is not a string is a type error, while
// a string its type refuses is a value error that ends in the phrase from AsText. The untagged
// error names the type but not which alternatives were tried.
TEST(CodecText, OtherTypes) {
  run({
      {"untagged null", &text_outcome<Flex>, "null", "data did not match any variant of untagged enum Flex at line 1 column 4"},
      {"untagged text", &text_outcome<Flex>, R"("x")", "ok"},
      {"leaf refused by its type", &text_outcome<Release>, R"({"version":"v1"})",
       R"(invalid value: string "v1", expected a version such as 1.2 at line 1 column 15)"},
      {"leaf not a string", &text_outcome<Release>, R"({"older":[true]})",
       "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {"map value", &text_outcome<Bag>, R"({"counts":{"a":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 17"},
  });
  // Repeated keys are refused for record members only. In a map the later value replaces the
  // earlier one, so `b` ends as 3.
  auto bag = decode_text<Bag>(R"({"counts":{"b":1,"a":2,"b":3},"extra":{"k":1,"j":2,"k":3}})");
  ASSERT_TRUE(bag) << bag.error().message;
  EXPECT_EQ(bag->counts, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
  // A free-form value keeps the reader's rule: the last value at the first place.
  EXPECT_EQ(support::json::write_compact(bag->extra), R"({"k":3,"j":2})");
}

// From text and from the parsed value, a document that decodes gives the
// same record.
TEST(CodecText, AgreesWithTheValuePath) {
  // The first document mixes forms: a record as an array, an enumeration in its one-key form, and
  // keys out of table order. The second gives Bag itself as an array that stops before the last
  // three members, and the third leaves everything at its default.
  const std::vector<std::string> docs = {
      R"({"names":["a","b"],"counts":{"z":1,"a":2},"proof":["p",null,3],"choices":[{"role":{"avatar":null},"sourceId":"s"}],"extra":[1,-1,1.5,"x",{"a":[]}],"note":null,"hidden":"h","pair":["x","y"],"flag":false})",
      R"([["a"],{},null,[],null,"n","h"])",
      R"({})",
  };
  for (const std::string& doc : docs) {
    auto from_text = decode_text<Bag>(doc);
    auto parsed = support::json::parse(doc);
    // Each result is checked before it is dereferenced, so these assertions are fatal and a
    // failure skips the documents that follow.
    ASSERT_TRUE(parsed) << doc;
    auto from_value = decode<Bag>(*parsed);
    ASSERT_TRUE(from_text) << from_text.error().message;
    ASSERT_TRUE(from_value) << from_value.error().message;
    // The records define no equality operator, so their encoded texts are compared instead.
    EXPECT_EQ(encode_text(*from_text), encode_text(*from_value)) << doc;
  }
}

}  // namespace
}  // namespace qor::codec::testing

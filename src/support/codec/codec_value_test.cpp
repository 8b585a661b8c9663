// Decoding from a JSON value and encoding: one table per rule, each row with
// the exact message.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/codec/codec.h"
#include "support/codec/codec_test_records.h"

namespace qor::codec::testing::codec_value_test {
namespace {

// Drives the codec through JSON snippets and compares exact results, since the wording of a
// refusal is part of what is checked. Most tests hand a table to run, which parses each input,
// passes the value to that row's decoder and compares the outcome string. Other tests call decode,
// from_word, encode or encode_text directly, where the decoded contents or the written text
// matter. If a snippet does not parse, parse records a test failure and returns a default Value,
// so the rest of the table still runs.
Value parse(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// One row of a table. The decoder is a plain function pointer taking a Value, so rows for
// different record types, such as Choice and Proof, can sit in one vector.
struct Case {
  const char* what;
  std::string (*decode)(const Value&);
  const char* input;
  const char* expected;  // "ok" or the exact message
};

// Uses EXPECT_EQ rather than an assertion that stops the test, so one wrong message does not hide
// the rows after it. The row's label and input are printed because a failure would otherwise point
// at this shared line without saying which row it was.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.decode(parse(c.input)), c.expected) << c.what << ": " << c.input;
  }
}

// Pins the order in which object problems are reported. Entries are checked as they stand in the
// object, and absent keys are looked for afterwards: {"role":5} complains about the 5 although
// sourceId is missing too. Of several absent keys, the one declared first is named. The list of
// expected keys also changes its wording with its size: none, one, two joined by "or", and "one
// of" for three.
TEST(CodecValue, KeysOfTheObjectForm) {
  run({
      {"unknown key, two keys", &value_outcome<Choice>, R"({"sourceId":"s","role":"auto","x":1})",
       "unknown field `x`, expected `sourceId` or `role`"},
      {"unknown key skipped whatever it holds", &value_outcome<LooseChoice>,
       R"({"sourceId":"s","x":{"deep":[1,{"y":null}]},"role":"auto"})", "ok"},
      {"unknown key, three keys", &value_outcome<Proof>, R"({"productId":"p","x":1})",
       "unknown field `x`, expected one of `productId`, `sha256`, `bytes`"},
      {"unknown key, one key", &value_outcome<Single>, R"({"x":1})", "unknown field `x`, expected `only`"},
      {"unknown key, no keys", &value_outcome<Empty>, R"({"x":1})", "unknown field `x`, there are no fields"},
      {"keys differ in letter case", &value_outcome<Choice>, R"({"SourceId":"s","role":"auto"})",
       "unknown field `SourceId`, expected `sourceId` or `role`"},
      {"first missing in declaration order", &value_outcome<Step>, R"({"name":"n","state":"s"})",
       "missing field `key`"},
      {"member failures come before missing keys", &value_outcome<Choice>, R"({"role":5})",
       "invalid type: integer `5`, expected string or map"},
      {"entries fail in the object's order", &value_outcome<Choice>, R"({"role":"x","sourceId":1})",
       "unknown variant `x`, expected one of `auto`, `avatar`, `outfit`, `dependency`"},
      {"optional may be absent", &value_outcome<Proof>, R"({"productId":"p","bytes":1})", "ok"},
      {"optional may be null", &value_outcome<Proof>, R"({"productId":"p","sha256":null,"bytes":1})", "ok"},
      {"required text given null", &value_outcome<Proof>, R"({"productId":null,"bytes":1})",
       "invalid type: null, expected a string"},
      {"defaulted members may be absent", &value_outcome<Step>, R"({"key":"k","name":"n","state":"s","detail":"d"})",
       "ok"},
      {"a repeated key in the text reaches the decoder once", &value_outcome<Choice>,
       R"({"sourceId":1,"role":"auto","sourceId":"s"})", "ok"},
  });
}

// A record accepts an object or an array, and anything else is refused with the found value quoted
// in the message. Null is refused as well, so it does not count as a record with all members
// absent. In the string row the inner quotes must come out escaped again.
TEST(CodecValue, OtherJsonTypesForARecord) {
  run({
      {"string", &value_outcome<Proof>, R"("a \"b\"")", R"(invalid type: string "a \"b\"", expected struct Proof)"},
      {"null", &value_outcome<Proof>, "null", "invalid type: null, expected struct Proof"},
      {"boolean", &value_outcome<Proof>, "false", "invalid type: boolean `false`, expected struct Proof"},
      {"integer", &value_outcome<Proof>, "3", "invalid type: integer `3`, expected struct Proof"},
      {"float", &value_outcome<Proof>, "2.5", "invalid type: floating point `2.5`, expected struct Proof"},
  });
}

// In array form the position picks the member, so the rules differ from the object form. A missing
// trailing element is accepted only for a defaulted member; an optional one needs an explicit
// null. For Gap, ["a"] fills a, b takes its default at index 1, and c is required at index 2,
// which gives "invalid length 2" although the array holds one element. A surplus is reported with
// the array's real length, as in 4 elements for 3 members.
TEST(CodecValue, ArrayForm) {
  run({
      {"exactly as many elements", &value_outcome<Proof>, R"(["p",null,3])", "ok"},
      {"an optional position must be there", &value_outcome<Proof>, R"(["p"])",
       "invalid length 1, expected struct Proof with 3 elements"},
      {"one too many", &value_outcome<Proof>, R"(["p",null,3,4])", "invalid length 4, expected fewer elements in array"},
      {"may end before defaulted members", &value_outcome<Step>, R"(["k","n","s","d"])", "ok"},
      {"defaulted positions may hold null", &value_outcome<Step>, R"(["k","n","s","d",null,null])", "ok"},
      {"ends before a required member", &value_outcome<Step>, R"(["k","n","s"])",
       "invalid length 3, expected struct Step with 6 elements"},
      {"seven elements for six members", &value_outcome<Step>, R"(["k","n","s","d",null,null,1])",
       "invalid length 7, expected fewer elements in array"},
      {"the index of the missing member counts a default taken before it", &value_outcome<Gap>, R"(["a"])",
       "invalid length 2, expected struct Gap with 3 elements"},
      {"one member, empty array", &value_outcome<Single>, "[]", "invalid length 0, expected struct Single with 1 element"},
      {"one member, two elements", &value_outcome<Single>, R"(["a","b"])",
       "invalid length 2, expected fewer elements in array"},
      {"element type error", &value_outcome<Proof>, R"(["p",null,-1])", "invalid value: integer `-1`, expected u64"},
      {"nested record in array form", &value_outcome<Bag>, R"({"proof":["p","h",1],"choices":[["s","outfit"]]})",
       "ok"},
      {"nested record array too short", &value_outcome<Bag>, R"({"choices":[["s"]]})",
       "invalid length 1, expected struct Choice with 2 elements"},
  });
}

// The table above shows that short arrays are accepted; this shows where their elements land.
TEST(CodecValue, ArrayFormFillsMembersInOrder) {
  auto step = decode<Step>(parse(R"(["k","n","s","d","t1"])"));
  // Stops the test on failure, because the lines below read through the result.
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(step->detail, "d");
  EXPECT_EQ(step->started_at, "t1");
  // Five elements for six members, so the last one falls back to its default, an empty optional.
  EXPECT_EQ(step->ended_at, std::nullopt);
  auto gap = decode<Gap>(parse(R"({"a":"x","c":"z"})"));
  ASSERT_TRUE(gap);
  // The same fallback in object form: leaving out b keeps the initial value of the member instead
  // of an empty string.
  EXPECT_EQ(gap->b, "b-default");
}

// Two kinds of refusal are kept apart. An integer outside the range is an "invalid value", while a
// number the reader holds as floating point is an "invalid type", even if it is whole, like 1.0 or
// 1e3. The reader's own limits decide which one applies: 9223372036854775808 still fits 64
// unsigned bits and is quoted as an integer for i64, whereas 18446744073709551616 does not fit and
// arrives as a float.
TEST(CodecValue, Numbers) {
  run({
      {"u64 zero", &value_outcome<Numbers>, R"({"u64":0})", "ok"},
      {"u64 max", &value_outcome<Numbers>, R"({"u64":18446744073709551615})", "ok"},
      {"u64 negative", &value_outcome<Numbers>, R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {"u64 fraction", &value_outcome<Numbers>, R"({"u64":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"u64 exponent", &value_outcome<Numbers>, R"({"u64":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"u64 past 64 bits", &value_outcome<Numbers>, R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64 text", &value_outcome<Numbers>, R"({"u64":"5"})", R"(invalid type: string "5", expected u64)"},
      {"u64 boolean", &value_outcome<Numbers>, R"({"u64":true})", "invalid type: boolean `true`, expected u64"},
      {"u32 max", &value_outcome<Numbers>, R"({"u32":4294967295})", "ok"},
      {"u32 past max", &value_outcome<Numbers>, R"({"u32":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u8 max", &value_outcome<Numbers>, R"({"u8":255})", "ok"},
      {"u8 past max", &value_outcome<Numbers>, R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {"usize negative", &value_outcome<Numbers>, R"({"usize":-3})", "invalid value: integer `-3`, expected usize"},
      {"usize array", &value_outcome<Numbers>, R"({"usize":[]})", "invalid type: sequence, expected usize"},
      {"i64 min", &value_outcome<Numbers>, R"({"i64":-9223372036854775808})", "ok"},
      {"i64 past max", &value_outcome<Numbers>, R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 below min", &value_outcome<Numbers>, R"({"i64":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"i64 fraction", &value_outcome<Numbers>, R"({"i64":-1.5})",
       "invalid type: floating point `-1.5`, expected i64"},
      {"f64 integer", &value_outcome<Numbers>, R"({"f64":7})", "ok"},
      {"f64 text", &value_outcome<Numbers>, R"({"f64":"7"})", R"(invalid type: string "7", expected f64)"},
      {"f64 null means none", &value_outcome<Numbers>, R"({"f64":null})", "ok"},
  });
}

TEST(CodecValue, NumbersKeepTheirValues) {
  Value v = parse(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":-2,"u8":255})");
  auto n = decode<Numbers>(v);
  ASSERT_TRUE(n) << n.error().message;
  // The largest u64 has no exact double, so a detour through floating point would round it up to
  // 2^64 and this check would fail.
  EXPECT_EQ(n->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n->i64, std::numeric_limits<std::int64_t>::min());
  // The text holds the integer -2, which an f64 member takes and converts.
  EXPECT_EQ(n->f64, -2.0);
  EXPECT_EQ(n->u8, 255);
  // -0 is a float to the reader, whatever built the value.
  Value negative_zero = Value::object();
  negative_zero["u64"] = -0.0;
  EXPECT_EQ(value_outcome<Numbers>(negative_zero), "invalid type: floating point `-0.0`, expected u64");
  // A value built in code may hold a positive integer as signed.
  Value built = Value::object();
  built["u8"] = std::int64_t{7};
  EXPECT_EQ(decode<Numbers>(built)->u8, 7);
}

// Each Bag row supplies a single member and leaves out the rest, which is possible because none of
// them is required. The messages describe the failing leaf without a path to it. Decoding stops at
// the first bad element: in ["a",2,false] the 2 is reported and the false is not reached. Nothing
// is converted between types, so neither "true" nor 1 passes for a boolean.
TEST(CodecValue, ContainersAndScalars) {
  run({
      {"list given null", &value_outcome<Bag>, R"({"names":null})", "invalid type: null, expected a sequence"},
      {"list given a map", &value_outcome<Bag>, R"({"names":{}})", "invalid type: map, expected a sequence"},
      {"first failing element", &value_outcome<Bag>, R"({"names":["a",2,false]})",
       "invalid type: integer `2`, expected a string"},
      {"map given a list", &value_outcome<Bag>, R"({"counts":[]})", "invalid type: sequence, expected a map"},
      {"map value type", &value_outcome<Bag>, R"({"counts":{"a":1,"b":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"fixed array too short", &value_outcome<Bag>, R"({"pair":["a"]})",
       "invalid length 1, expected an array of length 2"},
      {"fixed array too long", &value_outcome<Bag>, R"({"pair":["a","b","c"]})",
       "invalid length 3, expected fewer elements in array"},
      {"boolean given text", &value_outcome<Bag>, R"({"flag":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"boolean given a number", &value_outcome<Bag>, R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {"raw value takes anything", &value_outcome<Bag>, R"({"extra":[1,2.5,{"a":null}]})", "ok"},
      {"untagged: no alternative", &value_outcome<Flex>, "null", "data did not match any variant of untagged enum Flex"},
      {"untagged: array", &value_outcome<Flex>, "[true]", "data did not match any variant of untagged enum Flex"},
      {"recursive record", &value_outcome<Tree>, R"({"name":"a","kids":[{"name":"b","kids":[{"name":1}]}]})",
       "invalid type: integer `1`, expected a string"},
  });
}

// Covers a type with its own text syntax, both as a direct member and inside a list. A value that
// is not a string is refused as a wrong type before the syntax matters; a string the syntax
// rejects is quoted next to the description the type supplies.
TEST(CodecValue, LeafCarriedAsText) {
  run({
      {"good", &value_outcome<Release>, R"({"version":"1.2","older":["0.9"]})", "ok"},
      {"refused by the type", &value_outcome<Release>, R"({"version":"1.x"})",
       R"(invalid value: string "1.x", expected a version such as 1.2)"},
      {"not a string", &value_outcome<Release>, R"({"version":1})", "invalid type: integer `1`, expected a string"},
  });
  Release r{{1, 2}, {{0, 9}}};
  EXPECT_EQ(encode_text(r), R"({"version":"1.2","older":["0.9"]})");
  // Compares the value encoder with the parsed form of the same text, so both encoders are held to
  // the string form of a version.
  EXPECT_EQ(encode(r), parse(R"({"version":"1.2","older":["0.9"]})"));
}

// The alternative chosen depends on the JSON type: true lands in alternative 0, the integer 3
// becomes a double, and the quoted 3 stays a string because the number alternative does not read
// text.
TEST(CodecValue, UntaggedTriesAlternativesInOrder) {
  EXPECT_EQ(decode<Flex>(parse("true"))->index(), 0u);
  EXPECT_EQ(std::get<double>(*decode<Flex>(parse("3"))), 3.0);
  EXPECT_EQ(std::get<std::string>(*decode<Flex>(parse("\"3\""))), "3");
}

// An enumeration may be a bare word or an object with that word as its one key and null as
// content. For objects the checks run in a fixed order: the number of keys, then the word, then
// the content. That is why {"nope":1} is reported as an unknown variant and not as a wrong content
// type. Words are compared exactly, without trimming blanks or folding letter case.
TEST(CodecValue, Enumerations) {
  run({
      {"word", &value_outcome<Binding>, R"("attach_to_bone")", "ok"},
      {"one-key form", &value_outcome<Binding>, R"({"attach_to_bone":null})", "ok"},
      {"one-key form with content", &value_outcome<Binding>, R"({"merge_armature":1})",
       "invalid type: integer `1`, expected unit"},
      {"one-key form with an object", &value_outcome<Binding>, R"({"merge_armature":{}})",
       "invalid type: map, expected unit"},
      {"unknown word is checked before content", &value_outcome<Binding>, R"({"nope":1})",
       "unknown variant `nope`, expected `merge_armature` or `attach_to_bone`"},
      {"empty object", &value_outcome<Binding>, "{}", "invalid value: map, expected map with a single key"},
      {"two keys", &value_outcome<Binding>, R"({"merge_armature":null,"attach_to_bone":null})",
       "invalid value: map, expected map with a single key"},
      {"number", &value_outcome<Binding>, "5", "invalid type: integer `5`, expected string or map"},
      {"null", &value_outcome<Binding>, "null", "invalid type: null, expected string or map"},
      {"array", &value_outcome<Binding>, R"(["merge_armature"])", "invalid type: sequence, expected string or map"},
      {"other letter case", &value_outcome<Binding>, R"("Merge_Armature")",
       "unknown variant `Merge_Armature`, expected `merge_armature` or `attach_to_bone`"},
      {"blank around the word", &value_outcome<Risk>, R"(" cancel")",
       "unknown variant ` cancel`, expected one of `snapshot_and_continue`, `continue`, `cancel`, `not_required`"},
      {"empty word", &value_outcome<Binding>, R"("")",
       "unknown variant ``, expected `merge_armature` or `attach_to_bone`"},
      {"no words", &value_outcome<Nothing>, R"("x")", "unknown variant `x`, there are no variants"},
  });
}

TEST(CodecValue, WordsAndBackAgain) {
  // Lists the values by hand, so a new one has to be added to this list to be covered. The
  // underscore in continue_ avoids the C++ keyword; the JSON word is plain `continue`.
  for (auto r : {Risk::snapshot_and_continue, Risk::continue_, Risk::cancel, Risk::not_required}) {
    EXPECT_EQ(decode<Risk>(encode(r)), r);
    EXPECT_EQ(from_word<Risk>(word(r)), r);
  }
  EXPECT_EQ(encode(Risk::not_required), Value("not_required"));
  // Looking up a word directly must refuse it with the same text as decoding does.
  EXPECT_EQ(from_word<Binding>("Attach_to_bone").error().message,
            "unknown variant `Attach_to_bone`, expected `merge_armature` or `attach_to_bone`");
}

// Lets callers walk a path without checking each step. A step that is absent, or taken on
// something that is not an object, yields null, and the decoder at the end turns that null into an
// ordinary type error.
TEST(CodecValue, MissingStepsOfAPathReachTheDecoderAsNull) {
  const Value doc = parse(R"({"result":{"facts":{"proof":["p",null,1]}},"other":5})");
  const Value& found = member_or_null(member_or_null(member_or_null(doc, "result"), "facts"), "proof");
  EXPECT_EQ(value_outcome<Proof>(found), "ok");
  const Value& missing = member_or_null(member_or_null(doc, "result"), "nothing");
  EXPECT_EQ(value_outcome<Proof>(missing), "invalid type: null, expected struct Proof");
  // The value of "other" is the number 5, so asking it for a member must give null too.
  EXPECT_TRUE(member_or_null(member_or_null(doc, "other"), "x").is_null());
}

// Two omission rules meet in one record: hidden and tags vanish while unset or empty, whereas
// names, choices, extra and note are written as [] or null. The counts go in as b, then a, and
// come out sorted by key.
TEST(CodecEncode, KeysInDeclarationOrderWithOmissionRules) {
  Bag bag;
  bag.flag = true;
  bag.counts["b"] = 2;
  bag.counts["a"] = 1;
  bag.proof = Proof{"p", std::nullopt, 9};
  bag.pair = {"x", "y"};
  EXPECT_EQ(support::json::write_compact(encode(bag)),
            R"({"names":[],"counts":{"a":1,"b":2},"proof":{"productId":"p","sha256":null,"bytes":9},)"
            R"("choices":[],"extra":null,"note":null,"pair":["x","y"],"flag":true})");
  // Once filled, both members appear at their declared place, between note and pair, and not at
  // the end.
  bag.hidden = "h";
  bag.tags = {"t"};
  bag.choices = {Choice{"s", Role::dependency}};
  const std::string text = encode_text(bag);
  EXPECT_EQ(text, R"({"names":[],"counts":{"a":1,"b":2},"proof":{"productId":"p","sha256":null,"bytes":9},)"
                  R"("choices":[{"sourceId":"s","role":"dependency"}],"extra":null,"note":null,"hidden":"h",)"
                  R"("tags":["t"],"pair":["x","y"],"flag":true})");
  // The encoder that writes text directly and the one that builds a value must agree byte for
  // byte.
  EXPECT_EQ(support::json::write_compact(encode(bag)), text);
}

TEST(CodecEncode, ScalarsInText) {
  Numbers n;
  n.u64 = std::numeric_limits<std::uint64_t>::max();
  n.i64 = -5;
  // A whole double is written as 3.0, which keeps it a floating point number when read back.
  n.f64 = 3;
  EXPECT_EQ(encode_text(n), R"({"u64":18446744073709551615,"u32":null,"u8":null,"usize":null,"i64":-5,"f64":3.0})");
  // JSON has no notation for infinity, so both encoders write null instead.
  n.f64 = std::numeric_limits<double>::infinity();
  EXPECT_EQ(encode(n)["f64"], nullptr);
  EXPECT_NE(encode_text(n).find(R"("f64":null)"), std::string::npos);
  EXPECT_EQ(encode_text(std::string("a\nb\tc\x1f/\x7f\"\\")), "\"a\\nb\\tc\\u001f/\x7f\\\"\\\\\"");
  // An untagged value is written bare, so its JSON type alone tells the alternatives apart: 2.0
  // for the double, "2" in quotes for the string.
  EXPECT_EQ(encode_text(Flex{2.0}), "2.0");
  EXPECT_EQ(encode_text(Flex{std::string("2")}), "\"2\"");
}

// The input must already be in the encoder's own form, with members in declared order, no blanks
// and the omittable members filled, because the output is compared with it as a string. The nested
// numbers in extra show that a raw value survives unchanged.
TEST(CodecEncode, ValueRoundTrip) {
  const char* text =
      R"({"names":["a"],"counts":{"k":4},"proof":{"productId":"p","sha256":"h","bytes":1},)"
      R"("choices":[{"sourceId":"s","role":"outfit"}],"extra":{"z":[1,-2,0.5]},"note":"n","hidden":"h",)"
      R"("tags":["t"],"pair":["x","y"],"flag":true})";
  auto bag = decode<Bag>(parse(text));
  ASSERT_TRUE(bag) << bag.error().message;
  EXPECT_EQ(encode_text(*bag), text);
  EXPECT_EQ(support::json::write_compact(encode(*bag)), text);
}

}  // namespace
}  // namespace qor::codec::testing

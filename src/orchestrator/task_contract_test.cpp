/*
 * Pins the exact JSON text, error messages and error columns of the task contract's records and
 * words. Tables pair an input with its expected outcome, which two helpers reduce to one string:
 * text_outcome decodes straight from text, so its refusals carry a line and column, while
 * value_outcome parses to a value first, so the codec's refusals carry none. The writing checks
 * compare the direct text writer with the route through a value, and the two must agree to the
 * byte.
 */
#include "orchestrator/task_contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qor::orchestrator::task_contract_test {
namespace {

using codec::decode;
using codec::decode_text;
using codec::encode;
using codec::encode_text;

// Sets only four fields; schema version 1 and the two false flags come from the struct's defaults,
// and the expected texts below depend on them.
AppErrorV1 constructed() {
  AppErrorV1 e;
  e.code = "qor.tasks.not_found";
  e.category = ErrorCategory::validation;
  e.message_key = "errors.tasks.notFound";
  e.correlation_id = "c-1";
  return e;
}

// Gives "ok" or the message of the refusal, so that a table can hold accepted and refused inputs
// side by side. The decoded value is dropped; checks on its fields decode again.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = decode_text<T>(text);
  return r ? "ok" : r.error().message;
}

template <class T>
std::string value_outcome(std::string_view text) {
  auto v = support::json::parse(text);
  // The prefix keeps malformed JSON apart from a refusal by the codec, so a typing slip in a case
  // cannot pass for the expected message.
  if (!v) return "parse failed: " + v.error().message;
  auto r = decode<T>(*v);
  return r ? "ok" : r.error().message;
}

TEST(AppErrorV1, WritesOnlyTheKeysItHolds) {
  AppErrorV1 e = constructed();
  // Seven of the ten keys appear, because the three optional members are absent and are left out
  // rather than written as null.
  const std::string seven =
      R"({"schemaVersion":1,"code":"qor.tasks.not_found","category":"validation",)"
      R"("messageKey":"errors.tasks.notFound","recoverable":false,"retryable":false,"correlationId":"c-1"})";
  EXPECT_EQ(encode_text(e), seven);
  EXPECT_EQ(support::json::write_compact(encode(e)), seven);

  e.params = ParamMap{};
  const std::string with_empty_params =
      R"({"schemaVersion":1,"code":"qor.tasks.not_found","category":"validation",)"
      R"("messageKey":"errors.tasks.notFound","params":{},"recoverable":false,"retryable":false,"correlationId":"c-1"})";
  EXPECT_EQ(encode_text(e), with_empty_params);
  auto back = decode_text<AppErrorV1>(with_empty_params);
  ASSERT_TRUE(back) << back.error().message;
  // Absent and empty are different states: `{}` must come back as a present map with no entries,
  // or writing it again would lose the key.
  ASSERT_TRUE(back->params.has_value());
  EXPECT_TRUE(back->params->empty());

  // Inserted out of order on purpose of the check: the map sorts by name, so the text must list
  // alpha, mid, zeta. The text "3" keeps its quotes while the number 3.0 has none.
  e.params->emplace("zeta", ParamValue{3.0});
  e.params->emplace("alpha", ParamValue{true});
  e.params->emplace("mid", ParamValue{std::string("3")});
  e.field_path = "/params/taskId";
  // NaN has no JSON form and is written as null. This record is compared as text only: a null
  // parameter is refused on reading, and NaN would not equal itself anyway.
  e.redacted_context = ParamMap{{"b", ParamValue{std::numeric_limits<double>::quiet_NaN()}}, {"a", ParamValue{0.5}}};
  EXPECT_EQ(encode_text(e),
            R"({"schemaVersion":1,"code":"qor.tasks.not_found","category":"validation",)"
            R"("messageKey":"errors.tasks.notFound","params":{"alpha":true,"mid":"3","zeta":3.0},)"
            R"("recoverable":false,"retryable":false,"correlationId":"c-1","fieldPath":"/params/taskId",)"
            R"("redactedContext":{"a":0.5,"b":null}})");
  EXPECT_EQ(support::json::write_compact(encode(e)), encode_text(e));
}

TEST(AppErrorV1, ParameterValuesKeepTheirKind) {
  auto e = decode_text<AppErrorV1>(
      R"({"schemaVersion":1,"code":"c","category":"internal","messageKey":"k","params":{"n":3,"f":1.5,"b":false,"s":"3"},)"
      R"("recoverable":true,"retryable":false,"correlationId":"x"})");
  ASSERT_TRUE(e) << e.error().message;
  // The input holds `params`, so the optional is engaged here. Each std::get below also checks the
  // kind, since it throws when the variant holds another alternative.
  const ParamMap& p = *e->params;
  EXPECT_EQ(std::get<double>(p.at("n")), 3.0);
  EXPECT_EQ(std::get<double>(p.at("f")), 1.5);
  EXPECT_EQ(std::get<bool>(p.at("b")), false);
  EXPECT_EQ(std::get<std::string>(p.at("s")), "3");
  // The integer 3 was read as a double, so it is written back as 3.0; this input therefore does
  // not round trip byte for byte.
  EXPECT_EQ(encode_text(p), R"({"b":false,"f":1.5,"n":3.0,"s":"3"})");
}

TEST(AppErrorV1, Reading) {
  // `head` and `tail` together hold every required key. `head` ends on a comma, so a case can put
  // further keys between the two.
  const std::string head = R"({"schemaVersion":1,"code":"c","category":"timeout","messageKey":"k",)";
  const std::string tail = R"("recoverable":false,"retryable":true,"correlationId":"x"})";
  struct Case {
    const char* what;
    std::string input;
    const char* expected;
  };
  // Columns count from 1 and name the last character read before the refusal. `head` is 68
  // characters long, so a second `"code"`, six more, is refused at column 74, and the null in
  // `"params":{"a":null}` ends at column 86. Changing the length of `head` or `tail` shifts these
  // numbers.
  const std::vector<Case> cases = {
      {"params null", head + R"("params":null,)" + tail, "ok"},
      {"a parameter null", head + R"("params":{"a":null},)" + tail,
       "data did not match any variant of untagged enum ParamValue at line 1 column 86"},
      {"a parameter list", R"({"params":{"a":[1]}})",
       "data did not match any variant of untagged enum ParamValue at line 1 column 18"},
      {"extra key", head + R"("severity":{"x":[1,2]},)" + tail, "ok"},
      {"schema version 2", R"({"schemaVersion":2,"code":"c","category":"timeout","messageKey":"k",)" + tail, "ok"},
      {"schema version 256", R"({"schemaVersion":256})", "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {"schema version negative", R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {"schema version fraction", R"({"schemaVersion":1.0})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 20"},
      {"retryable missing", head + R"("recoverable":false,"correlationId":"x"})",
       "missing field `retryable` at line 1 column 108"},
      {"repeated key", head + R"("code":"d",)" + tail, "duplicate field `code` at line 1 column 74"},
      {"unknown category", R"({"category":"Timeout"})",
       "unknown variant `Timeout`, expected one of `validation`, `conflict`, `permission`, `dependency`, "
       "`unavailable`, `timeout`, `cancelled`, `external_failure`, `internal` at line 1 column 21"},
      {"eight values", R"([1,"c","timeout","k",null,false,true,"x"])", "ok"},
      {"nine values", R"([1,"c","timeout","k",{"a":1},false,true,"x","/p"])", "ok"},
      {"ten values", R"([1,"c","timeout","k",null,false,true,"x","/p",{"a":"b"}])", "ok"},
      {"seven values", R"([1,"c","timeout","k",null,false,true])",
       "invalid length 7, expected struct AppErrorV1 with 10 elements at line 1 column 37"},
      {"eleven values", R"([1,"c","timeout","k",null,false,true,"x","/p",null,1])",
       "trailing characters at line 1 column 52"},
      {"a string", R"("error")", R"(invalid type: string "error", expected struct AppErrorV1 at line 1 column 7)"},
      {"followed by more", head + tail + " x", "trailing characters at line 1 column 127"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_outcome<AppErrorV1>(c.input), c.expected) << c.what;

  // The array may stop after its eighth value, `correlationId`, because the two places after it
  // are optional. `params` is optional too but stands fifth, so null has to fill its place.
  auto eight = decode_text<AppErrorV1>(R"([1,"c","timeout","k",null,false,true,"x"])");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->field_path, std::nullopt);
  EXPECT_EQ(eight->redacted_context, std::nullopt);
  // A repeated key is refused once its name is read, before its value: 68 characters of `head` and
  // the 15 of the quoted name give column 83.
  EXPECT_EQ(decode_text<AppErrorV1>(head + R"("schemaVersion":2,)" + tail).error().message,
            "duplicate field `schemaVersion` at line 1 column 83");
  // The version is kept as read and not compared with 1. The 256 in the table is refused only
  // because it does not fit in eight bits.
  auto two = decode_text<AppErrorV1>(R"({"schemaVersion":2,"code":"c","category":"timeout","messageKey":"k",)" + tail);
  EXPECT_EQ(two->schema_version, 2);
}

TEST(TaskWords, WrittenAndReadAsWords) {
  EXPECT_EQ(encode_text(TaskState::waiting_for_input), R"("waiting_for_input")");
  EXPECT_EQ(codec::word(TaskState::waiting_for_input), "waiting_for_input");
  EXPECT_EQ(encode(ErrorCategory::external_failure), support::json::Value("external_failure"));
  // Words match by exact case. A bare word has no place in a text, so this message ends after the
  // list, while the same refusal from text adds column 9, the closing quote of `"Running"`.
  EXPECT_EQ(codec::from_word<TaskState>("Running").error().message,
            "unknown variant `Running`, expected one of `queued`, `preparing`, `running`, `waiting_for_input`, "
            "`paused`, `succeeded`, `succeeded_with_warnings`, `failed`, `cancelled`");
  EXPECT_EQ(text_outcome<TaskState>(R"("Running")"),
            "unknown variant `Running`, expected one of `queued`, `preparing`, `running`, `waiting_for_input`, "
            "`paused`, `succeeded`, `succeeded_with_warnings`, `failed`, `cancelled` at line 1 column 9");
  // Nine is the size of both enumerations, which number from 0 without gaps, so one index serves
  // both casts. An enumerator added to either one is not covered until this bound changes.
  for (std::size_t i = 0; i < 9; ++i) {
    const auto s = static_cast<TaskState>(i);
    EXPECT_EQ(decode_text<TaskState>(encode_text(s)), s);
    EXPECT_EQ(decode<TaskState>(encode(s)), s);
    const auto c = static_cast<ErrorCategory>(i);
    EXPECT_EQ(decode_text<ErrorCategory>(encode_text(c)), c);
  }
  // A word may also come as an object with the word as its one key and null as its value. A value
  // other than null is refused, as the receipt's `{"queued":1}` case shows.
  EXPECT_EQ(decode_text<TaskState>(R"({"paused":null})"), TaskState::paused);
  EXPECT_EQ(decode<TaskState>(support::json::Value::object({{"paused", nullptr}})), TaskState::paused);
  // cancelled belongs to both sets; each reader takes only its own words.
  EXPECT_EQ(text_outcome<ErrorCategory>(R"("succeeded")").substr(0, 29), "unknown variant `succeeded`, ");
}

TEST(CommandAcceptedV1, ReadFromAValue) {
  // Integers are judged by how they are written: 1.0 is refused for the revision although it is
  // whole. All four members are required, so the array form needs exactly four values, and both
  // three and five are refused.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"schemaVersion":1,"taskId":"t","acceptedRevision":1,"initialState":"queued"})", "ok"},
      {R"({"schemaVersion":1,"taskId":"t","acceptedRevision":1,"initialState":"queued","note":[1]})", "ok"},
      {R"({"schemaVersion":256,"taskId":"t","acceptedRevision":1,"initialState":"queued"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"schemaVersion":1,"taskId":"t","acceptedRevision":1.5,"initialState":"queued"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"schemaVersion":1,"taskId":"t","acceptedRevision":1.0,"initialState":"queued"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"schemaVersion":1,"taskId":"t","acceptedRevision":1,"initialState":{"queued":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"schemaVersion":1,"taskId":"t","acceptedRevision":1})", "missing field `initialState`"},
      {R"([1,"t",1,"running"])", "ok"},
      {R"([1,"t",1])", "invalid length 3, expected struct CommandAcceptedV1 with 4 elements"},
      {R"([1,"t",1,"running",null])", "invalid length 5, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct CommandAcceptedV1"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(value_outcome<CommandAcceptedV1>(input), expected) << input;
}

TEST(IdentityProbe, ReadFromText) {
  // 4294967295 is the largest 32-bit value and passes; one more is refused at column 44, its last
  // digit. The repeated `markedAt` fails although both values are equal, and a missing key is
  // noticed only at the closing brace.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"markedAt":"2026-01-01T00:00:00Z","identityVersion":4294967295,"other":1})", "ok"},
      {R"(["2026-01-01T00:00:00Z",1])", "ok"},
      {R"(["2026-01-01T00:00:00Z"])", "invalid length 1, expected struct IdentityProbe with 2 elements at line 1 column 24"},
      {R"({"markedAt":"m","identityVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"identityVersion":1})", "missing field `markedAt` at line 1 column 21"},
      {R"({"markedAt":"m","markedAt":"m","identityVersion":1})", "duplicate field `markedAt` at line 1 column 26"},
      {R"(7)", "invalid type: integer `7`, expected struct IdentityProbe at line 1 column 1"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text_outcome<IdentityProbe>(input), expected) << input;
}

// Decoding a written record and writing it again gives the same bytes.
TEST(TaskContract, RoundTrips) {
  // These texts must already be in the form the writer gives: keys in member order, parameters
  // sorted, whole numbers as 1.0, the control character escaped and é left as it is. Any other
  // spelling might decode well and still differ when written.
  const std::vector<std::string> errors = {
      R"({"schemaVersion":1,"code":"qor.a.b","category":"validation","messageKey":"k","recoverable":false,"retryable":false,"correlationId":"c"})",
      R"({"schemaVersion":7,"code":"qor.a.b","category":"external_failure","messageKey":"k","params":{},"recoverable":true,"retryable":true,"correlationId":"c\n\"q\"\u001f/é"})",
      R"({"schemaVersion":1,"code":"qor.a.b","category":"cancelled","messageKey":"k","params":{"a":1.0,"b":true,"c":"x","d":1e-7,"e":1e16},"recoverable":false,"retryable":false,"correlationId":"c","fieldPath":"/params/x","redactedContext":{"z":-0.5}})",
  };
  for (const std::string& text : errors) {
    auto e = decode_text<AppErrorV1>(text);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(encode_text(*e), text);
    auto v = support::json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(decode<AppErrorV1>(*v), *e);
    EXPECT_EQ(support::json::write_compact(encode(*e)), text);
  }
  // The revision is the largest 64-bit value, 2^64 - 1. A path through double would round it to
  // 2^64, so both the text and the value route must keep it as an integer.
  const std::string receipt = R"({"schemaVersion":1,"taskId":"t-1","acceptedRevision":18446744073709551615,"initialState":"succeeded_with_warnings"})";
  auto r = decode_text<CommandAcceptedV1>(receipt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(encode_text(*r), receipt);
  EXPECT_EQ(decode<CommandAcceptedV1>(encode(*r)), *r);
}

}  // namespace
}  // namespace qor::orchestrator

/*
 * Pins how bridge result text becomes a UnityResult and how that struct is written back as JSON. A
 * table of inputs goes through parse_unity_result, with `outcome` turning each attempt into "ok"
 * or an error message, so both acceptance and exact wording are fixed. Further tests check the
 * typed members after a parse, then encode the struct and compare compact text. Much of the input
 * grows from one unclosed document, so its length feeds into the column numbers of the expected
 * messages.
 */
#include "unity-bridge/bridge_result.h"

#include <gtest/gtest.h>

#include "support/json/json.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::bridge_result_test {
namespace {

using testing::outcome;

// A complete result without its closing brace, so rows can add members.
const std::string OPEN =
    R"({"schemaVersion":5,"commandId":"c1","status":"succeeded","changedPaths":[],"diagnostics":[])";

// OPEN is 91 bytes long and columns count from 1, so editing it moves columns expected below. In
// the "a second value" row the closing brace is column 92, the space 93 and the stray brace 94.
// The nesting rows count the outer object as a level: 126 brackets make 127 levels and pass, while
// with 127 brackets the last one, at 91 + 8 + 127 = 226, is refused.
TEST(BridgeResult, DecodingRules) {
  // Leaving a member out and giving it null are separate cases: `steps` may be absent but not
  // null, whereas `replayed` and `snapshotId` accept null. In the array form the first five
  // elements are required, so four fail on length and five pass although the struct has eleven.
  const struct {
    const char* what;
    std::string input;
    std::string expected;  // "ok" or the exact message
  } rows[] = {
      {"minimal result", OPEN + "}", "ok"},
      {"version 5 and a top-level operation", OPEN + R"(,"operation":"wyk_inspect"})", "ok"},
      {"status in display case",
       R"({"schemaVersion":5,"commandId":"c1","status":"Succeeded","changedPaths":[],"diagnostics":[]})",
       "unknown variant `Succeeded`, expected one of `succeeded`, `failed`, `rejected` at line 1 column 56"},
      {"status as a one-key object", R"({"schemaVersion":5,"commandId":"c1","status":{"rejected":null},)"
                                     R"("changedPaths":[],"diagnostics":[]})",
       "ok"},
      {"status twice",
       R"({"schemaVersion":5,"commandId":"c1","status":"failed","status":"failed","changedPaths":[],"diagnostics":[]})",
       "duplicate field `status` at line 1 column 62"},
      {"neither schemaVersion nor status", R"({"commandId":"c1"})",
       "missing field `schemaVersion` at line 1 column 18"},
      {"diagnostic without message",
       R"({"schemaVersion":5,"commandId":"c1","status":"succeeded","changedPaths":[],"diagnostics":[{"code":"x","severity":"error"}]})",
       "missing field `message` at line 1 column 121"},
      {"diagnostic with an extra member",
       R"({"schemaVersion":5,"commandId":"c1","status":"failed","changedPaths":[],)"
       R"("diagnostics":[{"code":"bridge.x","severity":"error","message":"m","hint":{"a":[1]}}]})",
       "ok"},
      {"diagnostic severity outside its words",
       R"({"schemaVersion":5,"commandId":"c1","status":"failed","changedPaths":[],)"
       R"("diagnostics":[{"code":"x","severity":"fatal","message":"m"}]})",
       "unknown variant `fatal`, expected one of `info`, `warning`, `error`"},
      {"steps null", OPEN + R"(,"steps":null})", "invalid type: null, expected a sequence at line 1 column 104"},
      {"replayed null", OPEN + R"(,"replayed":null,"snapshotId":null})", "ok"},
      {"changedPaths null", R"({"schemaVersion":5,"commandId":"c1","status":"failed","changedPaths":null,"diagnostics":[]})",
       "invalid type: null, expected a sequence"},
      {"schemaVersion 256", R"({"schemaVersion":256,"commandId":"c1","status":"failed","changedPaths":[],"diagnostics":[]})",
       "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {"schemaVersion -1", R"({"schemaVersion":-1,"commandId":"c1","status":"failed","changedPaths":[],"diagnostics":[]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {"schemaVersion 4.0", R"({"schemaVersion":4.0,"commandId":"c1","status":"failed","changedPaths":[],"diagnostics":[]})",
       "invalid type: floating point `4.0`, expected u8 at line 1 column 20"},
      {"schemaVersion 255", R"({"schemaVersion":255,"commandId":"","status":"failed","changedPaths":[],"diagnostics":[]})",
       "ok"},
      {"byte-order mark", "\xEF\xBB\xBF" + OPEN + "}", "expected value at line 1 column 1"},
      {"a second value", OPEN + "} {}", "trailing characters at line 1 column 94"},
      {"line ends after the value", OPEN + "}\r\n", "ok"},
      {"127 levels", OPEN + R"(,"data":)" + std::string(126, '[') + std::string(126, ']') + "}", "ok"},
      {"128 levels", OPEN + R"(,"data":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 226"},
      {"short array form", R"([5,"c1","succeeded",[]])",
       "invalid length 4, expected struct UnityResult with 11 elements at line 1 column 23"},
      {"array form up to the required members", R"([5,"c1","succeeded",[],[]])", "ok"},
      {"source kind outside its words",
       OPEN + R"(,"steps":[{"kind":"k","status":"executed","resolvedSource":{"sourceKind":"Original","artifactSha256":"a"}}]})",
       "unknown variant `Original`, expected `original` or `generated_vpm` at line 1 column 174"},
      {"position on a later line", "{\n  \"schemaVersion\": 5,\n  \"commandId\": 7\n}",
       "invalid type: integer `7`, expected a string at line 3 column 16"},
  };
  for (const auto& row : rows) {
    // A successful parse has no " at line " in its text, so rfind gives npos and the trimming
    // below keeps "ok" whole. Only a message with a position loses its tail.
    std::string got = outcome(parse_unity_result(row.input));
    // Rows without a position leave it to the shared reader.
    if (row.expected.find(" at line ") == std::string::npos) got = got.substr(0, got.rfind(" at line "));
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and `what` names the
    // row that failed.
    EXPECT_EQ(got, row.expected) << row.what;
  }
}

// The array form carries no names, so position alone assigns each value: version, command id,
// status, changed paths, diagnostics. Reordering the members of the struct would break this input.
TEST(BridgeResult, ShortArrayLeavesTheRestAbsent) {
  auto r = parse_unity_result(R"([4,"c2","rejected",["Assets/A.prefab"],[{"code":"c","severity":"warning","message":"m"}]])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->schema_version, 4);
  EXPECT_EQ(r->status, UnityResultStatus::rejected);
  EXPECT_EQ(r->changed_paths, std::vector<std::string>{"Assets/A.prefab"});
  ASSERT_EQ(r->diagnostics.size(), 1u);
  EXPECT_EQ(r->diagnostics[0].severity, orchestrator::DiagnosticSeverity::warning);
  // The six members after the fifth take their absent state: null data, no steps and an unset
  // `replayed`.
  EXPECT_TRUE(r->data.is_null());
  EXPECT_TRUE(r->steps.empty());
  EXPECT_FALSE(r->replayed);
}

TEST(BridgeResult, DataKeptAsWrittenAndNeverCopiedOut) {
  // The editor writes its facts inside data; the typed members stay empty.
  const std::string text = OPEN + R"(,"data":{"z":1,"steps":[{"kind":"k","status":"executed"}],"replayed":true,)"
                                  R"("snapshotId":"s-1","a":1.0,"projectFingerprintBefore":"v1:x"}})";
  auto r = parse_unity_result(text);
  ASSERT_TRUE(r) << r.error().message;
  // Comparing text rather than values also fixes member order and number form: "z" stays ahead of
  // "a", and 1.0 does not turn into 1.
  EXPECT_EQ(support::json::write_compact(r->data),
            R"({"z":1,"steps":[{"kind":"k","status":"executed"}],"replayed":true,"snapshotId":"s-1","a":1.0,)"
            R"("projectFingerprintBefore":"v1:x"})");
  EXPECT_TRUE(r->steps.empty());
  EXPECT_FALSE(r->replayed);
  EXPECT_FALSE(r->snapshot_id);
  EXPECT_FALSE(r->project_fingerprint_before);

  // `data` need not be an object: a string, a number and null each come back as the same text.
  for (const std::string data : {R"("text")", "12", "null"}) {
    auto other = parse_unity_result(OPEN + ",\"data\":" + data + "}");
    ASSERT_TRUE(other) << data;
    EXPECT_EQ(support::json::write_compact(other->data), data);
  }
  auto absent = parse_unity_result(OPEN + "}");
  ASSERT_TRUE(absent);
  // An absent `data` and an explicit null end in the same state, so a reader of the struct cannot
  // tell them apart.
  EXPECT_TRUE(absent->data.is_null());
}

TEST(BridgeResult, ProviderEncoding) {
  auto bare = parse_unity_result(OPEN + R"(,"steps":[],"operation":"x"})");
  ASSERT_TRUE(bare);
  // The unknown `operation` is accepted but not kept, and an empty `steps` is left out on writing.
  // `data` is written even when it is null.
  EXPECT_EQ(support::json::write_compact(encode_unity_result(*bare)),
            R"({"schemaVersion":5,"commandId":"c1","status":"succeeded","changedPaths":[],"diagnostics":[],"data":null})");

  // Holds all eleven members in the order the encoder writes them and without spare whitespace,
  // which is what makes the text comparison below possible.
  const std::string full =
      R"({"schemaVersion":3,"commandId":"c9","status":"failed","changedPaths":["Assets/X.mat"],)"
      R"("diagnostics":[{"code":"production.step_failed","severity":"error","message":"步骤失败"}],)"
      R"("data":{"dryRun":false},"steps":[{"kind":"install_modular_asset","status":"failed","warning":"",)"
      R"("resolvedSource":{"sourceKind":"generated_vpm","artifactSha256":"sha256:ab","warehouseItemId":""}},)"
      R"({"kind":"k2","status":"skipped"}],"replayed":false,"snapshotId":"snap-1","restoredFrom":"snap-0",)"
      R"("projectFingerprintBefore":"v1:00"})";
  auto r = parse_unity_result(full);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->steps.size(), 2u);
  // An empty string is a present value, distinct from an absent one; were the two merged, the
  // encoder would drop `warning` and the round trip would fail. The same goes for `replayed` given
  // as false.
  EXPECT_EQ(r->steps[0].warning, std::optional<std::string>(""));
  EXPECT_EQ(r->steps[0].resolved_source->warehouse_item_id, std::optional<std::string>(""));
  EXPECT_EQ(r->steps[1].status, StepStatus::skipped);
  EXPECT_EQ(support::json::write_compact(encode_unity_result(*r)), full);
  // Goes from struct to JSON value to struct without text in between, so it checks the decoder on
  // a value as well as the parser.
  auto again = codec::decode<UnityResult>(encode_unity_result(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

// These capitalised names are for display only: the parser refuses "Succeeded" as a status.
TEST(BridgeResult, StatusDisplayNames) {
  EXPECT_EQ(unity_result_status_display_name(UnityResultStatus::succeeded), "Succeeded");
  EXPECT_EQ(unity_result_status_display_name(UnityResultStatus::failed), "Failed");
  EXPECT_EQ(unity_result_status_display_name(UnityResultStatus::rejected), "Rejected");
  EXPECT_EQ(bridge_result_path("/p", "c-1"), "/p/.qor/bridge/c-1.result.json");
}

}  // namespace
}  // namespace qor::bridge

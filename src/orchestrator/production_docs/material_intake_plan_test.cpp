// The inspection, plan and document records read from JSON values (the way
// the production routes meet them after reading a stored document) and
// written back.
#include "orchestrator/production_docs/material_intake_plan.h"

#include <gtest/gtest.h>

#include "support/json/json.h"

namespace qor::orchestrator::material_intake_plan_test {
namespace {

// Gives "ok", the codec's message, or the parser's message behind "unparsable: ", so that a typo
// in a row's JSON shows up as such and not as a decoding result. Decoding starts from a parsed
// value, so the expected messages carry no line or column.
template <class T>
std::string from_value(std::string_view text) {
  auto value = support::json::parse(text);
  if (!value) return "unparsable: " + value.error().message;
  auto r = codec::decode<T>(*value);
  return r ? std::string("ok") : r.error().message;
}

// Holds each required key with the lists left empty. A case below removes its first character to
// put another key in front, so the text must keep starting with "{" directly followed by a key.
const std::string INSPECTION =
    R"({"schemaVersion":"0.1","displayName":"d","sourceFingerprint":"f","riskFingerprint":"r",)"
    R"("packages":[],"executableRisks":[],"declaredDependencies":[]})";
// Must end in "}": a case below cuts the last character off to append an extra key.
const std::string STEP = R"({"kind":"verify_source","mutatesTargetProject":false,"safeBoundaryAfter":true})";

// The arguments are pasted in as raw JSON, so a string needs its own quotes. This lets a case put
// `1` or `"true"` where a boolean belongs, or an object where the mode word belongs.
std::string plan_text(std::string_view mode, std::string_view risk, std::string_view steps,
                      std::string_view source = INSPECTION) {
  return R"({"schemaVersion":"0.2","planId":"material-0","planHash":"sha256:0","mode":)" + std::string(mode) +
         R"(,"projectId":"p","projectFingerprint":"f","source":)" + std::string(source) +
         R"(,"riskDecisionRequired":)" + std::string(risk) + R"(,"steps":)" + std::string(steps) + "}";
}

TEST(SourceInspectionValues, ValueFormEdgeCases) {
  const std::string risk_words = "expected one of `c_sharp_source`, `managed_assembly`, `native_plugin`, "
                                 "`editor_content`, `build_entry_point`";
  // Records are read from an object or from an array in member order. An array that is too short
  // names the count it needs (6 found, 7 expected), while one that is too long only reports its
  // length. The third row lacks both `displayName` and `packages`, and the message names the
  // earlier member. 18446744073709551615 is 2^64 - 1, the largest u64, and passes; `1.0` is
  // refused although its value is whole. Variant words are case-sensitive, and a word may also
  // stand as the single key of an object with a null value.
  const std::pair<std::string, std::string> inspections[] = {
      {R"({"notes":{"x":[1]},)" + INSPECTION.substr(1), "ok"},
      {R"({"schemaVersion":"0.1","displayName":"d","sourceFingerprint":"f","riskFingerprint":"r","packages":[],"executableRisks":[]})",
       "missing field `declaredDependencies`"},
      {R"({"schemaVersion":"0.1","sourceFingerprint":"f","riskFingerprint":"r","executableRisks":[],"declaredDependencies":[]})",
       "missing field `displayName`"},
      {R"(["0.1","d","f","r",{},[],[]])", "invalid type: map, expected a sequence"},
      {R"(["0.1","d","f","r",[],[]])", "invalid length 6, expected struct SourceFolderInspectionV01 with 7 elements"},
      {R"(["0.1","d","f","r",[],[],[],1])", "invalid length 8, expected fewer elements in array"},
      {R"(["0.1","d","f","r",[["a",-1,"s",[]]],[],[]])", "invalid value: integer `-1`, expected u64"},
      {R"(["0.1","d","f","r",[["a",1.0,"s",[]]],[],[]])", "invalid type: floating point `1.0`, expected u64"},
      {R"(["0.1","d","f","r",[["a",18446744073709551615,"s",[]]],[],[]])", "ok"},
      {R"(["0.1","d","f","r",[["a",1,"s",[7]]],[],[]])", "invalid type: integer `7`, expected a string"},
      {R"(["0.1","d","f","r",[],[["p","a","csharp"]],[]])", "unknown variant `csharp`, " + risk_words},
      {R"(["0.1","d","f","r",[],[["p","a","Native_Plugin"]],[]])", "unknown variant `Native_Plugin`, " + risk_words},
      {R"(["0.1","d","f","r",[],[["p","a",{"native_plugin":null}]],[]])", "ok"},
      {R"(["0.1","d","f","r",[],[["p","a","c_sharp_source","x"]],[]])", "invalid length 4, expected fewer elements in array"},
      {R"(["0.1","d","f","r",[],[["p","a"]],[]])", "invalid length 2, expected struct ExecutableRiskEvidence with 3 elements"},
  };
  for (const auto& [text, expected] : inspections) EXPECT_EQ(from_value<SourceFolderInspectionV01>(text), expected) << text;

  // A round trip drops unknown keys and keeps the rest; a size above 2^53
  // stays an integer.
  auto value = support::json::parse(
      R"({"schemaVersion":"0.1","displayName":"d","sourceFingerprint":"f","riskFingerprint":"r","x":1,)"
      R"("packages":[{"relativePath":"a","sizeBytes":9007199254740993,"sha256":"s","assetPaths":["A"]}],)"
      R"("executableRisks":[],"declaredDependencies":[]})");
  ASSERT_TRUE(value);
  auto decoded = codec::decode<SourceFolderInspectionV01>(*value);
  ASSERT_TRUE(decoded);
  const std::string written = codec::encode_text(*decoded);
  EXPECT_EQ(written.find("\"x\""), std::string::npos);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would write 9007199254740992 and fail here.
  EXPECT_NE(written.find("\"sizeBytes\":9007199254740993,"), std::string::npos);
  auto again = codec::decode<SourceFolderInspectionV01>(*support::json::parse(written));
  ASSERT_TRUE(again);
  // The records are compared, not the texts, because the input had the key `x` that the written
  // text lacks.
  EXPECT_EQ(*again, *decoded);
}

TEST(MaterialIntakePlanValues, ValueFormEdgeCases) {
  const std::string step_words =
      "expected one of `verify_source`, `create_snapshot`, `provision_project`, `import_unity_packages`, "
      "`create_local_vpm_package`, `preview_vpm_install`, `apply_vpm_install`, `validate_minimum_structure`, "
      "`write_build_record`";
  const std::string steps = "[" + STEP + "]";
  // The steps and the nested source follow the same rules as the plan itself: objects or arrays,
  // with unknown keys skipped. A fault inside them surfaces as the bare message without a path, so
  // `missing field` may refer to a step, the source or the plan. The second-to-last row lacks
  // `planHash`, `mode` and `steps`, and the message names the first of them in declaration order;
  // the last row supplies the other two, so `steps` is named.
  const std::pair<std::string, std::string> plans[] = {
      {plan_text(R"("direct_unity_package")", "false", steps), "ok"},
      {plan_text(R"({"direct_unity_package":null})", "false", steps), "ok"},
      {plan_text(R"("direct_unitypackage")", "false", steps),
       "unknown variant `direct_unitypackage`, expected `direct_unity_package` or `local_reusable_vpm`"},
      {plan_text(R"("local_reusable_vpm")", R"("true")", steps),
       "invalid type: string \"true\", expected a boolean"},
      {plan_text(R"("local_reusable_vpm")", "1", steps), "invalid type: integer `1`, expected a boolean"},
      {plan_text(R"("local_reusable_vpm")", "true", R"([{"kind":"verify_source","mutatesTargetProject":false}])"),
       "missing field `safeBoundaryAfter`"},
      {plan_text(R"("local_reusable_vpm")", "true", "[" + STEP.substr(0, STEP.size() - 1) + R"(,"extra":1}])"), "ok"},
      {plan_text(R"("local_reusable_vpm")", "true", R"([{"kind":"snapshot","mutatesTargetProject":false,"safeBoundaryAfter":true}])"),
       "unknown variant `snapshot`, " + step_words},
      {plan_text(R"("local_reusable_vpm")", "true", R"([["apply_vpm_install",true,true]])"), "ok"},
      {plan_text(R"("local_reusable_vpm")", "true", R"([["apply_vpm_install",true,true,1]])"),
       "invalid length 4, expected fewer elements in array"},
      {plan_text(R"("local_reusable_vpm")", "true", "[]",
                 R"({"schemaVersion":"0.1","displayName":"d","sourceFingerprint":"f","packages":[],"executableRisks":[],"declaredDependencies":[]})"),
       "missing field `riskFingerprint`"},
      {plan_text(R"("local_reusable_vpm")", "true", "[]"), "ok"},
      {R"(["0.2","i","h","local_reusable_vpm","p","f",["0.1","d","f","r",[],[],[]],false,[]])", "ok"},
      {R"(["0.2","i","h","local_reusable_vpm","p","f",["0.1","d","f","r",[],[],[]],false])",
       "invalid length 8, expected struct MaterialIntakePlanV01 with 9 elements"},
      {R"({"schemaVersion":"0.2","planId":"i","projectId":"p","projectFingerprint":"f","source":)" + INSPECTION +
           R"(,"riskDecisionRequired":false})",
       "missing field `planHash`"},
      {R"({"schemaVersion":"0.2","planId":"i","planHash":"h","mode":"direct_unity_package","projectId":"p","projectFingerprint":"f","source":)" +
           INSPECTION + R"(,"riskDecisionRequired":false})",
       "missing field `steps`"},
  };
  for (const auto& [text, expected] : plans) EXPECT_EQ(from_value<MaterialIntakePlanV01>(text), expected) << text;

  EXPECT_EQ(material_entry_mode_from_string("local_reusable_vpm").value(), MaterialEntryMode::local_reusable_vpm);
  EXPECT_EQ(material_entry_mode_from_string("direct_unitypackage").error().message,
            "unknown variant `direct_unitypackage`, expected `direct_unity_package` or `local_reusable_vpm`");
  // The object form that a plan's `mode` key accepts is refused here, because the whole text is
  // taken as the word and is not parsed as JSON.
  EXPECT_FALSE(material_entry_mode_from_string("{\"direct_unity_package\":null}"));
  // The last word must give the last enumerator; the words table in the header lists its entries
  // in the same order as the enum.
  EXPECT_EQ(codec::from_word<MaterialIntakeStepKind>("write_build_record").value(),
            MaterialIntakeStepKind::write_build_record);
}

// Most members keep their defaults, so the empty strings and empty lists in the expected text show
// that such values are written rather than left out. The text is compared whole, so moving a
// member in the record's list fails here too.
TEST(MaterialIntakePlanValues, WrittenWithEveryKeyInOrder) {
  MaterialIntakePlanV01 plan;
  plan.schema_version = "0.2";
  plan.mode = MaterialEntryMode::local_reusable_vpm;
  plan.source.schema_version = "0.1";
  // The values follow the declaration order of the step: kind, mutates the target project, safe
  // boundary after. Both flags are true because false is their default and would not show that
  // they were written.
  plan.steps.push_back({MaterialIntakeStepKind::apply_vpm_install, true, true});
  EXPECT_EQ(codec::encode_text(plan),
            R"({"schemaVersion":"0.2","planId":"","planHash":"","mode":"local_reusable_vpm","projectId":"",)"
            R"("projectFingerprint":"","source":{"schemaVersion":"0.1","displayName":"","sourceFingerprint":"",)"
            R"("riskFingerprint":"","packages":[],"executableRisks":[],"declaredDependencies":[]},)"
            R"("riskDecisionRequired":false,"steps":[{"kind":"apply_vpm_install","mutatesTargetProject":true,)"
            R"("safeBoundaryAfter":true}]})");
  support::json::Value object = support::json::Value::object();
  // A mode encoded on its own becomes a plain string, although reading also takes the object form.
  object["mode"] = codec::encode(MaterialEntryMode::local_reusable_vpm);
  EXPECT_EQ(support::json::write_compact(object), R"({"mode":"local_reusable_vpm"})");
}

TEST(ProductionDocuments, WrittenWithEveryKeyInOrder) {
  InspectionDocument inspection;
  inspection.plannability = Plannability::not_plannable;
  inspection.findings.push_back({FindingStatus::compat, "s", true, true});
  EXPECT_EQ(codec::encode_text(inspection),
            R"({"inspectionId":"","inspectedAt":"","displayName":"","sourceFingerprint":"","riskFingerprint":"",)"
            R"("packages":[],"findings":[{"kind":"compat","summary":"s","recoverable":true,"retryable":true}],)"
            R"("plannability":"not_plannable"})");
  PlanDocument plan;
  plan.revision = 3;
  plan.stages = {"inspect"};
  // The two elements differ in shape, an object holding a nested null and an array holding an
  // empty one, so the expected text shows that neither nulls nor empty lists are dropped on the
  // way.
  plan.diffs.push_back(*support::json::parse(R"({"a":[1,{"b":null}]})"));
  plan.diffs.push_back(*support::json::parse(R"([[],"x"])"));
  EXPECT_EQ(codec::encode_text(plan),
            R"({"planId":"","revision":3,"inspectionId":"","mode":"direct_unity_package","projectId":"",)"
            R"("projectFingerprint":"","stages":["inspect"],"riskDecisionRequired":false,"risks":[],)"
            R"("diffs":[{"a":[1,{"b":null}]},[[],"x"]],"estimatedDurationMs":null})");
  // The text above covers the absent duration; the round trip below covers a present one. It goes
  // through a JSON value and not through text.
  plan.estimated_duration_ms = 1500;
  auto back = codec::decode<PlanDocument>(codec::encode(plan));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plan);
  // The document also lacks its other required keys, yet the bad word is what gets reported, so
  // values are read before missing keys are looked for. The cut at 24 characters ends inside the
  // word (16 for "unknown variant ", one backtick, seven letters), which leaves the list of
  // expected words out of the comparison.
  EXPECT_EQ(from_value<InspectionDocument>(R"({"plannability":"Plannable"})").substr(0, 24), "unknown variant `Plannab");
}

}  // namespace
}  // namespace qor::orchestrator::material_intake_plan_test

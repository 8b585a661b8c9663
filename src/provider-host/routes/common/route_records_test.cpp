/*
 * Fixes the JSON form of the records and the accepted spellings of the risk choice. Serialised
 * values are compared as whole compact texts, so a renamed, added or reordered member fails a
 * test, as does a number written in another form. Refusals are checked mostly by the absence of a
 * value, and in one case by the wording of the error. Each test builds its own data and can run
 * alone.
 */
#include "provider-host/routes/common/route_records.h"

#include <gtest/gtest.h>

namespace qor::host::route_records_test {
namespace {

namespace oc = orchestrator;
using support::json::write_compact;

TEST(RouteRecords, ShareMaterialsAndFits) {
  EXPECT_EQ(write_compact(serialize_recipe_share_material({"m1", "pkg", {}, std::nullopt})),
            R"({"materialId":"m1","packageName":"pkg","candidates":[],"selectedProductId":null})");
  EXPECT_EQ(write_compact(serialize_recipe_share_material({"m2", "p", {"booth:1", "booth:2"}, "booth:2"})),
            R"({"materialId":"m2","packageName":"p","candidates":["booth:1","booth:2"],"selectedProductId":"booth:2"})");

  // `still` has neither moved nor missing objects, to show that an unchanged garment keeps its
  // entry and its digest.
  oc::GarmentFitChanges still{"g-0", {}, {}};
  oc::GarmentFitChanges moved{"g-1", {oc::FitObject{"Hips", {1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}}}, {"Hips/Skirt"}};
  std::vector<std::string> asked;
  // Stands in for the real digest and notes each call as run/source/number moved, so that the
  // order of calls and the arguments can be compared afterwards.
  auto digest = [&](std::string_view run, std::string_view source, const oc::GarmentFitChanges& c) {
    asked.push_back(std::string(run) + "/" + std::string(source) + "/" + std::to_string(c.moved.size()));
    return "d-" + std::string(source);
  };
  EXPECT_EQ(write_compact(build_fit_changes_entries("run-1", {still, moved}, digest)),
            R"([{"sourceId":"g-0","moved":[],"missing":[],"changesDigest":"d-g-0"},)"
            R"({"sourceId":"g-1","moved":[{"path":"Hips","localPosition":{"x":1.0,"y":2.0,"z":3.0},)"
            R"("localRotation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0},"localScale":{"x":1.0,"y":1.0,"z":1.0}}],)"
            R"("missing":["Hips/Skirt"],"changesDigest":"d-g-1"}])");
  EXPECT_EQ(asked, (std::vector<std::string>{"run-1/g-0/0", "run-1/g-1/1"}));

  // The first text, "0.1", does not appear in the expected entry, and the empty object list at the
  // end shows up as the count 0.
  StoredFit fit{"0.1", "f1", "Summer", "t0", "t1", {"s1", "A/g.prefab", "Garment"}, {"s2", "A/a.prefab", "Avatar"}, {}};
  EXPECT_EQ(write_compact(build_fit_list_entries({fit})),
            R"([{"fitId":"f1","name":"Summer","createdAt":"t0","updatedAt":"t1",)"
            R"("garment":{"sha256":"s1","prefabPath":"A/g.prefab","name":"Garment"},)"
            R"("avatar":{"sha256":"s2","prefabPath":"A/a.prefab","name":"Avatar"},"objectCount":0}])");

  // Starts with content to show that the encoder appends instead of overwriting.
  std::string hex = "x:";
  // The length 3 is given because the bytes begin with a zero, at which a plain C string would
  // end. The byte 0xff covers the range where a signed char is negative.
  encode_hex_lower(std::string("\x00\xff\x1a", 3), hex);
  encode_hex_lower("", hex);
  EXPECT_EQ(hex, "x:00ff1a");
}

TEST(RouteRecords, NoteAndInspectionEvidence) {
  EXPECT_EQ(write_compact(serialize_note_stored({"C:/P", "2026-01-01T00:00:00Z", std::nullopt})),
            R"({"kind":"note","projectPath":"C:/P","markedAt":"2026-01-01T00:00:00Z","note":null})");
  EXPECT_EQ(write_compact(serialize_note_stored({"p", "m", "hello"})),
            R"({"kind":"note","projectPath":"p","markedAt":"m","note":"hello"})");
  // 18446744073709551615 is the largest unsigned 64-bit value: it would not survive a signed
  // integer or a floating-point number on the way to the text.
  EXPECT_EQ(write_compact(serialize_project_inspection_evidence({"i", "sha256:x", "t", 18446744073709551615ull})),
            R"({"inspectionId":"i","projectFingerprint":"sha256:x","observedAt":"t","leaseGeneration":18446744073709551615})");
}

TEST(RouteRecords, RiskDecisionChoice) {
  struct Case {
    const char* json;
    std::optional<RiskDecisionChoice> choice;
  };
  // Both forms are covered, the plain name and the object with one key and a null value. Refused
  // are another case of letters, a value other than null, no key, two keys that are each valid
  // alone, and other kinds of JSON.
  const Case cases[] = {
      {R"("continue")", RiskDecisionChoice::continue_},
      {R"("snapshot_and_continue")", RiskDecisionChoice::snapshot_and_continue},
      {R"("not_required")", RiskDecisionChoice::not_required},
      {R"({"cancel":null})", RiskDecisionChoice::cancel},
      {R"({"continue":null})", RiskDecisionChoice::continue_},
      {R"("Continue")", std::nullopt},
      {R"({"continue":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"continue":null,"cancel":null})", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_risk_decision_choice(*support::json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.choice.has_value()) << c.json;
    // Guards the dereferences when the presence check above has already failed.
    if (r && c.choice) {
      EXPECT_EQ(*r, *c.choice) << c.json;
    }
  }
  auto refused = read_risk_decision_choice(*support::json::parse(R"("later")"));
  ASSERT_FALSE(refused);
  // The error has to list the accepted names in this order, so a change to the message or to the
  // names shows up here.
  EXPECT_NE(refused.error().find("`snapshot_and_continue`, `continue`, `cancel`, `not_required`"), std::string::npos);
}

TEST(RouteRecords, SameProgressEvent) {
  oc::TaskEvent e;
  e.kind = oc::TaskEventKind::progress;
  e.payload = *support::json::parse(R"({"a":1,"b":[true]})");
  // The members are swapped on purpose: order does not count, but in the next check 1.0 in place
  // of 1 does.
  EXPECT_TRUE(is_same_progress_event(e, *support::json::parse(R"({"b":[true],"a":1})")));
  EXPECT_FALSE(is_same_progress_event(e, *support::json::parse(R"({"a":1.0,"b":[true]})")));
  // Repeats the integer and float distinction for a payload that is a bare number, not nested in
  // an object.
  e.payload = 1;
  EXPECT_FALSE(is_same_progress_event(e, 1.0));
  EXPECT_TRUE(is_same_progress_event(e, 1));
  // The payload stays equal to the one just accepted, so the changed kind alone makes the answer
  // false.
  e.kind = oc::TaskEventKind::state_changed;
  EXPECT_FALSE(is_same_progress_event(e, 1));
}

}  // namespace
}  // namespace qor::host

// The face-tracking facts reader: every key required, unknown keys refused,
// the array forms, the integer widths, and the menus read alone.

#include "orchestrator/production_docs/face_tracking_facts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/fixture_test_util.h"

namespace qor::orchestrator::face_tracking_facts_test {
namespace {

using testing::fixture_value;
using testing::json;
using testing::outcome;

// These are the fourteen top-level keys in the order the reader lists them, since the refusal of
// an extra key must match this text exactly. The order also decides which absent key is reported
// first, as the case that erases two keys shows.
constexpr const char* kFactsKeys =
    "`schemaVersion`, `evidence`, `observedAt`, `state`, `runtime`, `builtParameterBudget`, `truncated`, "
    "`manualReplayRequired`, `expressionParametersObserved`, `sourceSyncedParameterBits`, `meshes`, "
    "`parameters`, `components`, `patchMenus`";

// The golden is decoded, spot-checked field by field, then encoded again. The last comparison is
// between parsed values, not file bytes, so it catches a lost or altered field but not a change in
// white space.
TEST(FaceTrackingFacts, GoldenReadsAndWritesBack) {
  const codec::Value value = fixture_value("face-tracking-facts.json");
  auto facts = read_face_tracking_facts(value);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_TRUE(facts->manual_replay_required);
  // 4294967295 is 2^32 - 1, the largest value this field takes; one more is refused in the table
  // below.
  EXPECT_EQ(facts->source_synced_parameter_bits, 4294967295u);
  // This must stop the test on a mismatch, because indexing an empty vector on the next line would
  // be undefined behaviour.
  ASSERT_EQ(facts->meshes.size(), 1u);
  EXPECT_EQ(facts->meshes[0].blend_shape_count, 120u);
  // 18446744073709551615 is 2^64 - 1. It survives only if the count never passes through a signed
  // 64-bit integer or a double, neither of which can hold it exactly.
  EXPECT_EQ(facts->meshes[0].profiles.at(2).reference_count, 18446744073709551615u);
  EXPECT_EQ(facts->meshes[0].profiles.at(0).matched, (std::vector<std::string>{"jawOpen", "eyeBlinkLeft"}));
  EXPECT_EQ(facts->patch_menus.at(0).menu_path, "Tools/FT/Apply");
  EXPECT_EQ(codec::encode(*facts), value);
}

// Each row edits its own fresh copy of the golden, so a row's outcome depends on its own change
// alone and rows can be added or reordered freely.
TEST(FaceTrackingFacts, Checks) {
  struct Case {
    const char* what;
    std::function<void(codec::Value&)> change;  // on the golden facts
    std::string expected;                       // "ok" or the exact message
  };
  // Numbers are told apart by kind as well as range. 4294967296 is 2^32, one past the limit, and
  // gives an invalid value, as do the negative -8 and -1. The count 2.0 is refused as an invalid
  // type even though it is whole, because it was written as a floating point number. The messages
  // name the width, u32 or usize, so they also pin which width each field has.
  const std::vector<Case> cases = {
      {"keys in another order",
       [](codec::Value& d) {
         // Walking from the last key to the first and inserting each into a new object turns the
         // key order round. The object form matches by name, so the outcome must stay "ok".
         codec::Value reversed = codec::Value::object();
         for (auto it = d.rbegin(); it != d.rend(); ++it) reversed[std::string(it.key())] = *it;
         d = reversed;
       },
       "ok"},
      {"any state word", [](codec::Value& d) { d["state"] = "whatever"; }, "ok"},
      {"no menus", [](codec::Value& d) { d["patchMenus"] = codec::Value::array(); }, "ok"},
      {"without components", [](codec::Value& d) { d.erase("components"); }, "missing field `components`"},
      {"first missing in table order",
       [](codec::Value& d) {
         // The keys are erased in the opposite order to the one in which the reader looks for
         // them. `truncated` is seventh in the key list and `patchMenus` last, so the message
         // names `truncated`, and only that one.
         d.erase("patchMenus");
         d.erase("truncated");
       },
       "missing field `truncated`"},
      {"one key more", [](codec::Value& d) { d["extra"] = true; },
       std::string("unknown field `extra`, expected one of ") + kFactsKeys},
      {"given as an array of 14 values",
       [](codec::Value& d) {
         // The array form has no names, so each value is matched by position. This row therefore
         // relies on the golden holding its keys in the order of the member list; moving a key in
         // the fixture could break it.
         codec::Value values = codec::Value::array();
         for (const auto& [k, v] : d.items()) values.push_back(v);
         d = values;
       },
       "ok"},
      {"given as an array of 15 values",
       [](codec::Value& d) {
         // All fourteen members are filled here and the added null is a fifteenth value. A surplus
         // is refused even when it is null, and with a different message from the one for a short
         // array.
         codec::Value values = codec::Value::array();
         for (const auto& [k, v] : d.items()) values.push_back(v);
         values.push_back(nullptr);
         d = values;
       },
       "invalid length 15, expected fewer elements in array"},
      {"given as an array of 13 values",
       [](codec::Value& d) {
         // Dropping the last value leaves out the menus, and the array form needs all fourteen
         // positions. The message gives the length found, 13, along with the struct name and the
         // length needed.
         codec::Value values = codec::Value::array();
         for (const auto& [k, v] : d.items()) values.push_back(v);
         values.erase(values.size() - 1);
         d = values;
       },
       "invalid length 13, expected struct Facts with 14 elements"},
      {"given as null", [](codec::Value& d) { d = nullptr; }, "invalid type: null, expected struct Facts"},
      {"given as a string", [](codec::Value& d) { d = "facts"; },
       R"(invalid type: string "facts", expected struct Facts)"},
      {"state null", [](codec::Value& d) { d["state"] = nullptr; }, "invalid type: null, expected a string"},
      {"flag as text", [](codec::Value& d) { d["truncated"] = "false"; },
       R"(invalid type: string "false", expected a boolean)"},
      {"parameter bits beyond 32 bits", [](codec::Value& d) { d["sourceSyncedParameterBits"] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"parameter bits negative", [](codec::Value& d) { d["sourceSyncedParameterBits"] = -8; },
       "invalid value: integer `-8`, expected u32"},
      {"parameter name as a number", [](codec::Value& d) { d["parameters"] = json("[1]"); },
       "invalid type: integer `1`, expected a string"},
      {"menus null", [](codec::Value& d) { d["patchMenus"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"meshes as an object", [](codec::Value& d) { d["meshes"] = codec::Value::object(); },
       "invalid type: map, expected a sequence"},
      {"mesh without profiles", [](codec::Value& d) { d["meshes"][0].erase("profiles"); }, "missing field `profiles`"},
      {"mesh with one key more", [](codec::Value& d) { d["meshes"][0]["skinned"] = true; },
       "unknown field `skinned`, expected one of `renderer`, `blendShapeCount`, `missingMesh`, `profiles`"},
      {"blend shape count 2.0", [](codec::Value& d) { d["meshes"][0]["blendShapeCount"] = 2.0; },
       "invalid type: floating point `2.0`, expected u32"},
      {"mesh given as a number", [](codec::Value& d) { d["meshes"][0] = 4; },
       "invalid type: integer `4`, expected struct Mesh"},
      {"reference count -1", [](codec::Value& d) { d["meshes"][0]["profiles"][0]["referenceCount"] = -1; },
       "invalid value: integer `-1`, expected usize"},
      {"profile with one key more", [](codec::Value& d) { d["meshes"][0]["profiles"][0]["name"] = "x"; },
       "unknown field `name`, expected one of `id`, `referenceCount`, `matched`"},
      {"profile of two values", [](codec::Value& d) { d["meshes"][0]["profiles"][0] = json(R"(["arkit52-v1",52])"); },
       "invalid length 2, expected struct Profile with 3 elements"},
      {"menu as the array of its four strings",
       [](codec::Value& d) { d["patchMenus"][0] = json(R"(["id","src","Assets/P.cs","Tools/P"])"); }, "ok"},
      {"menu as an array of three strings",
       [](codec::Value& d) { d["patchMenus"][0] = json(R"(["id","src","Assets/P.cs"])"); },
       "invalid length 3, expected struct FaceTrackingMenu with 4 elements"},
      {"menu with one key more", [](codec::Value& d) { d["patchMenus"][0]["label"] = "x"; },
       "unknown field `label`, expected one of `id`, `sourceId`, `scriptPath`, `menuPath`"},
      {"menu without its path", [](codec::Value& d) { d["patchMenus"][0].erase("menuPath"); },
       "missing field `menuPath`"},
  };
  for (const Case& c : cases) {
    // The fixture is loaded inside the loop because the change works in place; one shared value
    // would carry each row's damage into the next.
    codec::Value value = fixture_value("face-tracking-facts.json");
    c.change(value);
    // The whole message is compared, so a change of wording in the reader fails here too. The
    // row's label is printed to tell which case it was.
    EXPECT_EQ(outcome(read_face_tracking_facts(value)), c.expected) << c.what;
  }
}

// The menus reader takes the bare sequence, not the facts object around it, and applies the same
// element rules as the full reader.
TEST(FaceTrackingFacts, MenusReadAlone) {
  const codec::Value facts = fixture_value("face-tracking-facts.json");
  auto menus = read_face_tracking_menus(facts["patchMenus"]);
  ASSERT_TRUE(menus) << menus.error().message;
  ASSERT_EQ(menus->size(), 1u);
  EXPECT_EQ((*menus)[0].script_path, "Assets/FT/Editor/Patch.cs");

  // One list may mix both forms: the first menu is positional (id, source, script, menu path), the
  // second is keyed. The ids run "b" then "a" so that a reader that sorted its result would fail.
  auto in_order = read_face_tracking_menus(
      json(R"([["b","s","p","m"],{"id":"a","sourceId":"s","scriptPath":"p","menuPath":"m"}])"));
  ASSERT_TRUE(in_order) << in_order.error().message;
  EXPECT_EQ(in_order->at(0).id, "b");
  EXPECT_EQ(in_order->at(1).id, "a");

  // An empty list is a valid answer, while a null is refused and not taken as empty.
  EXPECT_EQ(outcome(read_face_tracking_menus(json("[]"))), "ok");
  EXPECT_EQ(outcome(read_face_tracking_menus(codec::Value())), "invalid type: null, expected a sequence");
  // Three keys are absent here; the one reported is `sourceId`, the first of them in member order.
  EXPECT_EQ(outcome(read_face_tracking_menus(json(R"([{"id":"a"}])"))), "missing field `sourceId`");
}

}  // namespace
}  // namespace qor::orchestrator

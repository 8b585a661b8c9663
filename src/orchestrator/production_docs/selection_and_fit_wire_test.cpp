// The selection records as request parameters decode them (JSON values,
// no positions) and the fit and lighting records as replies encode them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/fit_documents.h"
#include "orchestrator/production_docs/fit_records.h"
#include "orchestrator/production_docs/fixture_test_util.h"
#include "orchestrator/production_docs/lighting_and_revisions.h"
#include "support/json/json.h"

namespace qor::orchestrator::selection_and_fit_wire_test {
namespace {

using testing::json;
using testing::outcome;

// Splices `bone` and `mode` into the object as raw JSON, so a caller brings its own quotes:
// R"("Hips")" gives a string, while `null`, `7` or `{"attach_to_bone":null}` give values of other
// types.
std::string outfit(std::string_view bone, std::string_view mode = R"("merge_armature")") {
  return std::string(R"({"sourceId":"s","prefabPath":"Assets/C.prefab","mode":)") + std::string(mode) +
         ",\"bone\":" + std::string(bone) + R"(,"toggleName":"","active":true})";
}

TEST(SelectionWireRecords, DecodeFromParams) {
  struct Case {
    std::string label;
    std::string value;
    std::string expected;
  };
  // Shared tail of the unknown variant message, which lists the accepted words in this order.
  const std::string mode_words = "expected `merge_armature` or `attach_to_bone`";
  const std::vector<Case> outfits = {
      {"empty bone and toggle name", outfit(R"("")"), "ok"},
      {"bone null", outfit("null"), "invalid type: null, expected a string"},
      {"no toggle name", R"({"sourceId":"s","prefabPath":"p","mode":"merge_armature","bone":"","active":true})",
       "missing field `toggleName`"},
      {"no bone nor toggle name: bone first", R"({"sourceId":"s","prefabPath":"p","mode":"merge_armature","active":true})",
       "missing field `bone`"},
      {"attach_to_bone as a word", outfit(R"("Hips")", R"("attach_to_bone")"), "ok"},
      {"attach_to_bone as a one-key object", outfit(R"("Hips")", R"({"attach_to_bone":null})"), "ok"},
      {"camelCase mode", outfit(R"("Hips")", R"("attachToBone")"), "unknown variant `attachToBone`, " + mode_words},
  };
  for (const Case& c : outfits) EXPECT_EQ(outcome(codec::decode<OutfitSelection>(json(c.value))), c.expected) << c.label;
  // The one-key object form must yield the same enumerator as the plain word; the "ok" outcomes
  // above would not show a mix-up.
  EXPECT_EQ(codec::decode<OutfitSelection>(json(outfit(R"("Hips")", R"({"attach_to_bone":null})")))->mode,
            BindingMode::attach_to_bone);

  // The faulty third outfit has the number 7 as its bone. The expected message is the bare fault,
  // with neither the index of the outfit nor the name of the key.
  const std::vector<Case> selections = {
      {"outfits as an object", R"({"avatarPrefab":"a","outfits":{}})", "invalid type: map, expected a sequence"},
      {"a fault in the third outfit",
       R"({"avatarPrefab":"a","outfits":[)" + outfit(R"("")") + "," + outfit(R"("")") + "," + outfit("7") + "]}",
       "invalid type: integer `7`, expected a string"},
      {"no outfits is accepted here", R"({"avatarPrefab":"a","outfits":[]})", "ok"},
  };
  for (const Case& c : selections) {
    EXPECT_EQ(outcome(codec::decode<AssemblySelection>(json(c.value))), c.expected) << c.label;
  }

  // `thumbnail` is not a key of this record: decoding passes over it, and encoding the result must
  // not bring it back.
  const auto with_thumbnail = codec::decode<PrefabCandidate>(json(
      R"({"sourceId":"s","path":"p","name":"n","isAvatar":true,"hasSkinnedMesh":true,"hasMergeArmature":false,
          "hasMissingScripts":false,"humanoidBones":[],"thumbnail":{"any":"thing"}})"));
  ASSERT_TRUE(with_thumbnail.has_value());
  EXPECT_FALSE(codec::encode(*with_thumbnail).contains("thumbnail"));
  // In the array form the last element may be left out. Eight elements fill everything up to the
  // bone list and leave `preview` empty; with seven the bone list is missing too, and the message
  // still counts all 9 elements.
  const auto eight = codec::decode<PrefabCandidate>(json(R"(["s","p","n",true,true,false,false,[]])"));
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->preview, std::nullopt);
  EXPECT_EQ(outcome(codec::decode<PrefabCandidate>(json(R"(["s","p","n",true,true,false,false])"))),
            "invalid length 7, expected struct PrefabCandidate with 9 elements");
}

// Compares whole texts, so a key that is dropped, renamed or moved fails the test.
TEST(FitWireRecords, EncodeEveryKey) {
  // JSON has no NaN, so the `w` of the rotation comes out as null, while whole doubles keep their
  // ".0".
  FitObject object{"Arm", {1, 2, 3}, {0, 0, 0, std::numeric_limits<double>::quiet_NaN()}, {1, 1, 1}};
  EXPECT_EQ(support::json::write_compact(codec::encode(object)),
            R"({"path":"Arm","localPosition":{"x":1.0,"y":2.0,"z":3.0},)"
            R"("localRotation":{"x":0.0,"y":0.0,"z":0.0,"w":null},"localScale":{"x":1.0,"y":1.0,"z":1.0}})");
  // Empty optionals are written as null and, below, empty lists as `[]`; neither drops its key.
  EXPECT_EQ(support::json::write_compact(codec::encode(FitRef{"src", std::nullopt, std::nullopt})),
            R"({"sourceId":"src","fitId":null,"name":null})");
  EXPECT_EQ(support::json::write_compact(codec::encode(GarmentFitChanges{"src", {}, {}})),
            R"({"sourceId":"src","moved":[],"missing":[]})");
  // `min` and `max` are texts here, so "1" stays quoted and does not become 1.0.
  EXPECT_EQ(support::json::write_compact(codec::encode(MaterialLighting{"Assets/A.mat", "0.05", "1"})),
            R"({"material":"Assets/A.mat","min":"0.05","max":"1"})");
}

}  // namespace
}  // namespace qor::orchestrator::selection_and_fit_wire_test

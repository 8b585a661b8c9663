// The run document: golden files byte for byte, what reading fills in and
// writing leaves out, and the refusals with their exact messages.

#include "orchestrator/production_docs/production_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/fixture_test_util.h"
#include "support/json/json.h"

namespace qor::orchestrator::production_run_test {
namespace {

using testing::fixture_text;
using testing::fixture_value;
using testing::json;
using testing::message_for;
using testing::outcome;

// Checks three ways in (indented text, compact text, held value) and three ways out against the
// same pair of fixtures. The full document exercises keys that are left out when empty, and the
// minimal one shows that they stay out.
TEST(ProductionRun, GoldenDocumentsRoundTripByteForByte) {
  for (const char* name : {"run-full", "run-minimal"}) {
    SCOPED_TRACE(name);
    const std::string pretty = fixture_text(std::string(name) + ".json");
    const std::string compact = fixture_text(std::string(name) + ".compact.json");
    auto run = parse_production_run(pretty);
    // A failed ASSERT returns from the whole test, not just from this pass of the loop, so a fault
    // in `run-full` also leaves `run-minimal` unchecked.
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(serialize_production_run_pretty(*run), pretty);
    EXPECT_EQ(serialize_production_run_compact(*run), compact);
    // The compact text is produced in two ways, directly from the struct one line above and here
    // through a JSON value. Both must give the same bytes, or a digest would depend on which path
    // made its text.
    EXPECT_EQ(support::json::write_compact(serialize_production_run(*run)), compact);

    auto from_compact = parse_production_run(compact);
    ASSERT_TRUE(from_compact) << from_compact.error().message;
    // This uses the defaulted comparison of the struct, so every member takes part, including the
    // free-form `result`.
    EXPECT_EQ(*from_compact, *run);
    auto from_value = production_run_from_value(json(pretty));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, *run);
  }
}

TEST(ProductionRun, FullGoldenReadsEveryMember) {
  auto run = parse_production_run(fixture_text("run-full.json"));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->revision, 12u);
  // An optional compared with a plain text is equal only when it holds that text, so an absent
  // value fails the check without a separate test for presence.
  EXPECT_EQ(run->completed_at, "2026-03-01T10:30:00.000Z");
  // The size is asserted first because indexing a vector with `[]` does no bounds check, and a
  // short list would make the next lines undefined.
  ASSERT_EQ(run->sources.size(), 2u);
  // This value and the next few hold a quote, a non-ASCII letter, a backslash, a tab and a control
  // character. They are compared in decoded form, while the golden round trip covers how they are
  // escaped again on writing.
  EXPECT_EQ(run->sources[1].name, "Coat \"winter\" é");
  EXPECT_EQ(run->sources[1].item_name, "Coat\\Set");
  EXPECT_EQ(run->prefabs.at(0).preview, ".qor/previews/kit.png");
  EXPECT_EQ(run->steps.at(1).detail, "line\tbroke\x1f");
  ASSERT_TRUE(run->selection);
  EXPECT_EQ(run->selection->outfits.at(0).mode, BindingMode::attach_to_bone);
  EXPECT_EQ(run->snapshot_selection->outfits.at(0).mode, BindingMode::merge_armature);
  ASSERT_TRUE(run->snapshot_sources);
  EXPECT_EQ(run->snapshot_sources->sources.size(), 1u);
  const ProductionRevision& rev = run->revisions.at(0);
  EXPECT_EQ(rev.before, RevisionKind::assembly);
  EXPECT_TRUE(rev.edited_in_unity);
  EXPECT_TRUE(rev.state.face_tracking_manual);
  EXPECT_EQ(rev.state.package_versions.at("com.vrchat.base"), "3.7.0");
  EXPECT_EQ(rev.summary.lighting_materials, 1u);
  // Exact equality is intended: the JSON number and the C++ literal have to become the same
  // double, so no tolerance is allowed for.
  EXPECT_EQ(rev.state.fits.at(0).objects.at(0).local_rotation.w, 0.7071067811865476);
  ASSERT_TRUE(run->recipe_adjustments);
  EXPECT_EQ(run->recipe_adjustments->fits.at(0).objects.at(0).path, "Armature/Hips#2");
  EXPECT_EQ(run->fit_changes.at(0).moved.at(0).local_position.y, -1.5);
  EXPECT_EQ(run->applied_fits.at(0).fit_id, "fit-1");
  // The time keeps all seven of its fractional digits because it is held as plain text and is
  // never parsed as a time.
  EXPECT_EQ(run->observed_at, "2026-03-01T10:29:59.1234567Z");
  EXPECT_EQ(run->recipe_source_hashes.size(), 2u);
  // The free-form result keeps its member order and number kinds.
  EXPECT_EQ(support::json::write_compact(run->result),
            R"({"zeta":[1,-2,0.5,true,null,"x"],"facts":{"faceTracking":{"manualReplayRequired":false}},)"
            R"("alpha":{},"empty":[]})");
  EXPECT_EQ(run->recovery, "restored");
}

TEST(ProductionRun, MinimalGoldenHoldsNoOptionalMember) {
  auto run = parse_production_run(fixture_text("run-minimal.json"));
  ASSERT_TRUE(run) << run.error().message;
  // The optionals convert to bool inside the `||` chain, so the expression is true as soon as one
  // of them holds a value.
  EXPECT_FALSE(run->completed_at || run->selection || run->confirmed_digest || run->snapshot_id ||
               run->snapshot_selection || run->snapshot_sources || run->recipe_adjustments || run->observed_at ||
               run->recipe_id || run->error || run->recovery);
  EXPECT_TRUE(run->revisions.empty() && run->sdk_fixes_applied.empty() && run->fit_changes.empty() &&
              run->applied_fits.empty() && run->package_pins.empty() && run->recipe_source_hashes.empty());
  // `result` is a required key, yet null is an accepted value for it. Leaving the key out is
  // refused, as the refusal cases show.
  EXPECT_TRUE(run->result.is_null());
}

// Reads `doc` as a value and writes it back compactly; "error: …" when it
// does not read.
std::string rewrite(const codec::Value& doc) {
  auto run = production_run_from_value(doc);
  // The message is returned in place of the document, so a case that fails to read shows its
  // reason in the comparison below instead of stopping the loop.
  if (!run) return "error: " + run.error().message;
  return serialize_production_run_compact(*run);
}

TEST(ProductionRun, DefaultsOmissionsAndDroppedKeys) {
  const std::string minimal = fixture_text("run-minimal.compact.json");
  struct Case {
    const char* what;
    std::function<void(codec::Value&)> change;
    std::function<void(codec::Value&)> expected_change;  // on the minimal document's value
  };
  // Each case edits two copies of the minimal document: `change` makes the input, and
  // `expected_change` describes what should be written for it. An empty `expected_change` means
  // that the edit must leave no trace in the output.
  const std::vector<Case> cases = {
      {"keys with defaults may be missing and are written back",
       [](codec::Value& d) {
         // Seven keys are erased, yet the expected document changes only `createdAt`. Its default
         // is the empty text, which differs from the value in the fixture, whereas the other six
         // already hold their defaults there: 0 for `revision`, null or an empty map for the rest.
         for (const char* k :
              {"createdAt", "revision", "packagePins", "recipeSourceHashes", "snapshotId", "completedAt", "recipeId"}) {
           d.erase(k);
         }
       },
       [](codec::Value& d) { d["createdAt"] = ""; }},
      {"absent lists and records stay out",
       [](codec::Value& d) {
         // The four lists are emptied rather than set to null, because null is refused for a list.
         // The three single values below them are optional, so null reads as none. All seven are
         // then left out on writing.
         d["revisions"] = codec::Value::array();
         d["sdkFixesApplied"] = codec::Value::array();
         d["fitChanges"] = codec::Value::array();
         d["appliedFits"] = codec::Value::array();
         d["snapshotSources"] = nullptr;
         d["recipeAdjustments"] = nullptr;
         d["observedAt"] = nullptr;
       },
       [](codec::Value&) {}},
      {"optional keys may be missing in the object form",
       [](codec::Value& d) {
         // These keys may be absent here because the object form knows them by name. They are
         // still written back as null, so the result equals the untouched document.
         for (const char* k : {"selection", "confirmedDigest", "snapshotSelection", "error", "recovery"}) d.erase(k);
       },
       [](codec::Value&) {}},
      {"unknown top-level key is dropped", [](codec::Value& d) { d["comment"] = json(R"({"deep":[1,{"x":null}]})"); },
       [](codec::Value&) {}},
      {"unknown keys of steps and editor are dropped",
       [](codec::Value& d) {
         d["editor"]["extra"] = 1;
         // The extra key comes first in the step to show that skipping it does not disturb the
         // keys after it. The two times are not given and come back as null, unlike `preview` in
         // the next case, which is left out when there is none.
         d["steps"] = json(R"([{"extra":true,"key":"k","name":"n","state":"paused","detail":""}])");
       },
       [](codec::Value& d) {
         d["steps"] = json(R"([{"key":"k","name":"n","state":"paused","detail":"","startedAt":null,"endedAt":null}])");
       }},
      {"preview null is left out, and so is an absent one",
       [](codec::Value& d) {
         // The unknown `x` goes too, so a prefab drops keys it does not know. A choice or an
         // outfit refuses them instead, which the refusal cases check.
         d["prefabs"] = json(R"([{"sourceId":"s","path":"p","name":"n","isAvatar":true,"hasSkinnedMesh":false,
             "hasMergeArmature":false,"hasMissingScripts":false,"humanoidBones":[],"preview":null,"x":{}}])");
       },
       [](codec::Value& d) {
         d["prefabs"] = json(R"([{"sourceId":"s","path":"p","name":"n","isAvatar":true,"hasSkinnedMesh":false,
             "hasMergeArmature":false,"hasMissingScripts":false,"humanoidBones":[]}])");
       }},
      {"maps come back sorted", [](codec::Value& d) { d["packagePins"] = json(R"({"b":"1","a":"2"})"); },
       [](codec::Value& d) { d["packagePins"] = json(R"({"a":"2","b":"1"})"); }},
      {"any version text is kept", [](codec::Value& d) { d["schemaVersion"] = "9.9-beta"; },
       [](codec::Value& d) { d["schemaVersion"] = "9.9-beta"; }},
      {"version records fill their defaults and drop unknown keys",
       [](codec::Value& d) {
         // An empty `state` is enough, since each of its members has a default. The two unknown
         // keys, `x` in the summary and `y` in the record itself, are dropped at their own levels.
         d["revisions"] = json(R"([{"id":"r","before":"restore","takenAt":"t","state":{},"summary":{"x":1},"y":2}])");
       },
       [](codec::Value& d) {
         // Inside a version record the empty lists and the null selection are written out in full.
         // That differs from the top level of the run, where `revisions` and `sdkFixesApplied`
         // disappear when empty.
         d["revisions"] = json(R"([{"id":"r","before":"restore","takenAt":"t","state":{"faceTrackingManual":false,
             "choices":[],"sources":[],"selection":null,"lighting":[],"sdkFixes":[],"packageVersions":{},"fits":[]},
             "summary":{"avatar":null,"outfits":[],"sources":[],"lightingMaterials":0,"sdkFixes":[]},
             "editedInUnity":false}])");
       }},
      {"fit changes fill empty lists; adjustments leave out empty fits",
       [](codec::Value& d) {
         d["fitChanges"] = json(R"([{"sourceId":"s"}])");
         d["recipeAdjustments"] = json(R"({"lighting":[],"sdkFixes":[],"fits":[]})");
         d["appliedFits"] = json(R"([{"sourceId":"s","objects":[]}])");
       },
       [](codec::Value& d) {
         // Three rules side by side: the empty `moved` and `missing` lists are written, the empty
         // `fits` is left out, and the absent `fitId` and `name` come back as null.
         d["fitChanges"] = json(R"([{"sourceId":"s","moved":[],"missing":[]}])");
         d["recipeAdjustments"] = json(R"({"lighting":[],"sdkFixes":[]})");
         d["appliedFits"] = json(R"([{"sourceId":"s","fitId":null,"name":null,"objects":[]}])");
       }},
  };
  for (const Case& c : cases) {
    // Both documents are loaded afresh for each case, so an edit cannot leak into the next one.
    codec::Value doc = fixture_value("run-minimal.json");
    c.change(doc);
    codec::Value expected = fixture_value("run-minimal.json");
    c.expected_change(expected);
    // Expected output keeps the document's key order: rebuild it through the writer.
    auto expected_run = production_run_from_value(expected);
    ASSERT_TRUE(expected_run) << c.what << ": " << expected_run.error().message;
    // Both sides pass through the same writer, which settles key order. A key that an edit appends
    // at the end of the value, such as `revisions`, therefore still lands in its proper place.
    EXPECT_EQ(rewrite(doc), serialize_production_run_compact(*expected_run)) << c.what;
  }
  // The plain minimal document is its own fixed point.
  EXPECT_EQ(rewrite(fixture_value("run-minimal.json")), minimal);
}

TEST(ProductionRun, RefusalsFromValue) {
  struct Case {
    const char* what;
    std::function<void(codec::Value&)> change;
    const char* expected;
  };
  // The held value has no text positions, so the messages here end without a line and column. Each
  // case breaks the minimal document in one place, apart from those that show which of several
  // faults is reported first.
  const std::vector<Case> cases = {
      {"empty object", [](codec::Value& d) { d = codec::Value::object(); }, "missing field `schemaVersion`"},
      {"first missing in position order",
       [](codec::Value& d) {
         // `steps` is erased before `runId`, but the message names `runId`: missing keys are
         // looked for in member order, where `runId` is fifth and `steps` fifteenth.
         d.erase("steps");
         d.erase("runId");
       },
       "missing field `runId`"},
      {"result missing", [](codec::Value& d) { d.erase("result"); }, "missing field `result`"},
      {"editor missing", [](codec::Value& d) { d.erase("editor"); }, "missing field `editor`"},
      {"null is no default", [](codec::Value& d) { d["revisions"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"null for a defaulted text", [](codec::Value& d) { d["createdAt"] = nullptr; },
       "invalid type: null, expected a string"},
      {"negative revision", [](codec::Value& d) { d["revision"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"fractional revision", [](codec::Value& d) { d["revision"] = 1.5; },
       "invalid type: floating point `1.5`, expected u64"},
      {"pin value not a text", [](codec::Value& d) { d["packagePins"] = json(R"({"a":1})"); },
       "invalid type: integer `1`, expected a string"},
      {"pins not an object", [](codec::Value& d) { d["recipeSourceHashes"] = codec::Value::array(); },
       "invalid type: sequence, expected a map"},
      {"document given as a string", [](codec::Value& d) { d = "x"; },
       R"(invalid type: string "x", expected struct ProductionRun)"},
      {"unknown key in a choice",
       [](codec::Value& d) { d["choices"] = json(R"([{"sourceId":"s","role":"auto","x":1}])"); },
       "unknown field `x`, expected `sourceId` or `role`"},
      {"unknown role word", [](codec::Value& d) { d["choices"] = json(R"([{"sourceId":"s","role":"Avatar"}])"); },
       "unknown variant `Avatar`, expected one of `auto`, `avatar`, `outfit`, `dependency`"},
      {"role null", [](codec::Value& d) { d["choices"] = json(R"([{"sourceId":"s","role":null}])"); },
       "invalid type: null, expected string or map"},
      {"unknown key in the selection",
       [](codec::Value& d) { d["selection"] = json(R"({"avatarPrefab":"a","outfits":[],"x":1})"); },
       "unknown field `x`, expected `avatarPrefab` or `outfits`"},
      {"selection without outfits", [](codec::Value& d) { d["snapshotSelection"] = json(R"({"avatarPrefab":"a"})"); },
       "missing field `outfits`"},
      {"unknown key in an outfit",
       [](codec::Value& d) {
         d["selection"] = json(R"({"avatarPrefab":"a","outfits":[{"sourceId":"s","prefabPath":"p",
             "mode":"merge_armature","bone":"","toggleName":"","active":true,"x":1}]})");
       },
       "unknown field `x`, expected one of `sourceId`, `prefabPath`, `mode`, `bone`, `toggleName`, `active`"},
      {"binding mode as a number",
       [](codec::Value& d) {
         // The message asks for a string or a map because an enumeration has two spellings, the
         // bare word and an object with the word as its single key. In text form a number in such
         // a place gives "expected value" instead.
         d["selection"] = json(R"({"avatarPrefab":"a","outfits":[{"sourceId":"s","prefabPath":"p",
             "mode":3,"bone":"","toggleName":"","active":true}]})");
       },
       "invalid type: integer `3`, expected string or map"},
      {"binding mode as an empty object",
       [](codec::Value& d) {
         // An object is an accepted spelling for an enumeration, so its type passes, and it is the
         // number of keys, none here, that gets it refused.
         d["selection"] = json(R"({"avatarPrefab":"a","outfits":[{"sourceId":"s","prefabPath":"p",
             "mode":{},"bone":"","toggleName":"","active":true}]})");
       },
       "invalid value: map, expected map with a single key"},
      {"outfit bone null",
       [](codec::Value& d) {
         d["selection"] = json(R"({"avatarPrefab":"a","outfits":[{"sourceId":"s","prefabPath":"p",
             "mode":"attach_to_bone","bone":null,"toggleName":"","active":true}]})");
       },
       "invalid type: null, expected a string"},
      {"flag given as text",
       [](codec::Value& d) {
         d["prefabs"] = json(R"([{"sourceId":"s","path":"p","name":"n","isAvatar":"true","hasSkinnedMesh":false,
             "hasMergeArmature":false,"hasMissingScripts":false,"humanoidBones":[]}])");
       },
       R"(invalid type: string "true", expected a boolean)"},
      {"prepared source without asset paths",
       [](codec::Value& d) {
         // A prepared source of the run needs `assetPaths`, while the sources kept in a version
         // record have just four keys and no asset paths.
         d["sources"] = json(R"([{"sourceId":"s","role":"auto","name":"n","itemName":"i","sha256":"h"}])");
       },
       "missing field `assetPaths`"},
      {"step without key nor detail", [](codec::Value& d) { d["steps"] = json(R"([{"name":"n","state":"running"}])"); },
       "missing field `key`"},
      {"unknown key in an applied fit",
       [](codec::Value& d) { d["appliedFits"] = json(R"([{"sourceId":"s","objects":[],"x":1}])"); },
       "unknown field `x`, expected one of `sourceId`, `fitId`, `name`, `objects`"},
      {"applied fit without objects", [](codec::Value& d) { d["appliedFits"] = json(R"([{"sourceId":"s"}])"); },
       "missing field `objects`"},
      {"fit object without scale",
       [](codec::Value& d) {
         // The fit object is in object form while its vectors are arrays. The form is chosen
         // separately at each level, so one document may mix them.
         d["fitChanges"] = json(R"([{"sourceId":"s","moved":[{"path":"","localPosition":[0,0,0],
             "localRotation":[0,0,0,1]}]}])");
       },
       "missing field `localScale`"},
      {"vector with a fourth key",
       [](codec::Value& d) {
         // A position takes three components and a rotation four, so `w` is unknown here but
         // required in the next case.
         d["fitChanges"] = json(R"([{"sourceId":"s","moved":[{"path":"","localPosition":{"x":0,"y":0,"z":0,"w":1},
             "localRotation":[0,0,0,1],"localScale":[1,1,1]}]}])");
       },
       "unknown field `w`, expected one of `x`, `y`, `z`"},
      {"rotation missing w",
       [](codec::Value& d) {
         d["appliedFits"] = json(R"([{"sourceId":"s","objects":[{"path":"","localPosition":[0,0,0],
             "localRotation":{"x":0,"y":0,"z":0},"localScale":[1,1,1]}]}])");
       },
       "missing field `w`"},
      {"fit changes missing null",
       [](codec::Value& d) { d["fitChanges"] = json(R"([{"sourceId":"s","missing":null}])"); },
       "invalid type: null, expected a sequence"},
      {"unknown key in a garment's changes",
       [](codec::Value& d) { d["fitChanges"] = json(R"([{"sourceId":"s","x":1}])"); },
       "unknown field `x`, expected one of `sourceId`, `moved`, `missing`"},
      {"unknown key in the adjustments",
       [](codec::Value& d) { d["recipeAdjustments"] = json(R"({"lighting":[],"sdkFixes":[],"x":1})"); },
       "unknown field `x`, expected one of `lighting`, `sdkFixes`, `fits`"},
      {"lighting limit as a number",
       [](codec::Value& d) {
         // Lighting limits are texts, which keeps a spelling such as "0.050" exactly as it was
         // written. A number would lose the trailing zero, so it is refused rather than converted.
         d["recipeAdjustments"] = json(R"({"lighting":[{"material":"m","min":0.05,"max":"1"}],"sdkFixes":[]})");
       },
       "invalid type: floating point `0.05`, expected a string"},
      {"comment in a lighting entry",
       [](codec::Value& d) {
         d["recipeAdjustments"] =
             json(R"({"lighting":[{"material":"m","min":"0","max":"1","note":""}],"sdkFixes":[]})");
       },
       "unknown field `note`, expected one of `material`, `min`, `max`"},
      {"unknown version record kind",
       [](codec::Value& d) {
         // Words are matched exactly as written, so the capital letter alone makes this an unknown
         // kind.
         d["revisions"] = json(R"([{"id":"r","before":"Restore","takenAt":"t","state":{},"summary":{}}])");
       },
       "unknown variant `Restore`, expected one of `materials`, `assembly`, `rebuild`, `sdk_fix`, `face_tracking`, "
       "`lighting`, `restore`"},
      {"version record without summary",
       [](codec::Value& d) { d["revisions"] = json(R"([{"id":"r","before":"restore","takenAt":"t","state":{}}])"); },
       "missing field `summary`"},
      {"lighting count beyond 32 bits",
       [](codec::Value& d) {
         // 4294967296 is 2 to the power of 32, one more than the largest 32-bit unsigned number,
         // so it is refused instead of wrapping round to 0.
         d["revisions"] = json(R"([{"id":"r","before":"lighting","takenAt":"t","state":{},
             "summary":{"lightingMaterials":4294967296}}])");
       },
       "invalid value: integer `4294967296`, expected u32"},
      {"lighting count written 1.0",
       [](codec::Value& d) {
         // The spelling decides the kind of number: 1.0 is a floating point value even though it
         // equals a whole number, and a count does not take it.
         d["revisions"] = json(R"([{"id":"r","before":"lighting","takenAt":"t","state":{},
             "summary":{"lightingMaterials":1.0}}])");
       },
       "invalid type: floating point `1.0`, expected u32"},
      {"version source with an unknown key",
       [](codec::Value& d) {
         d["revisions"] = json(R"([{"id":"r","before":"restore","takenAt":"t",
             "state":{"sources":[{"sourceId":"s","role":"auto","name":"n","sha256":"h","x":1}]},"summary":{}}])");
       },
       "unknown field `x`, expected one of `sourceId`, `role`, `name`, `sha256`"},
      {"version state choices null",
       [](codec::Value& d) {
         // The same `choices` key may be left out of the state altogether, so its default applies
         // to an absent key and not to a null.
         d["revisions"] =
             json(R"([{"id":"r","before":"restore","takenAt":"t","state":{"choices":null},"summary":{}}])");
       },
       "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    codec::Value doc = fixture_value("run-minimal.json");
    c.change(doc);
    EXPECT_EQ(outcome(production_run_from_value(doc)), c.expected) << c.what;
  }
}

// The values of `doc`'s members in order, as the array form.
codec::Value as_array(const codec::Value& doc, std::size_t count) {
  // The values carry no names, so position n has the right meaning only if `doc` holds all 32 keys
  // in written order. That is why the callers use the full fixture; the minimal one leaves keys
  // out, and its later values would slide forward.
  codec::Value out = codec::Value::array();
  for (const auto& [key, value] : doc.items()) {
    // Checking before the push makes a count of 0 give an empty array, and a count above the
    // number of members simply takes them all.
    if (out.size() == count) break;
    out.push_back(value);
  }
  return out;
}

TEST(ProductionRun, ArrayForm) {
  // The full golden holds all 32 keys, so its values in order are the array form.
  const codec::Value full = fixture_value("run-full.json");
  auto expected = parse_production_run(fixture_text("run-full.json"));
  ASSERT_TRUE(expected);
  // The array is expected to read to the same run as the object text, which also proves that the
  // member list and the key order of the fixture agree at each position.
  auto from_array = production_run_from_value(as_array(full, 32));
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_array, *expected);
  auto from_text = parse_production_run(support::json::write_pretty(as_array(full, 32)));
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, *expected);

  codec::Value too_long = as_array(full, 32);
  too_long.push_back(nullptr);
  codec::Value nulls_at_the_end = as_array(full, 32);
  // Indexes count from 0, so 29 to 31 are `result`, `error` and `recovery`, the values at
  // positions 30 to 32. Null is accepted for all three as long as the positions are filled.
  nulls_at_the_end[29] = nullptr;
  nulls_at_the_end[30] = nullptr;
  nulls_at_the_end[31] = nullptr;
  codec::Value null_selection = as_array(full, 32);
  // Index 15 is `selection`, which accepts null, and index 9 below is `choices`, a list, which
  // does not.
  null_selection[15] = nullptr;
  codec::Value null_choices = as_array(full, 32);
  null_choices[9] = nullptr;

  struct Case {
    const char* what;
    codec::Value input;
    const char* expected;
  };
  // The reported length is the number of positions that could be filled, defaults included, before
  // one without a default was reached. With two strings given, positions 3 and 4 take their
  // defaults and position 5 cannot, hence 4. With 17 values, positions 18 to 29 are filled in and
  // `result` at position 30 is missing, hence 29.
  const std::vector<Case> cases = {
      {"31 values", as_array(full, 31), "invalid length 31, expected struct ProductionRun with 32 elements"},
      {"two strings: positions 2 to 4 have defaults", json(R"(["0.1","x"])"),
       "invalid length 4, expected struct ProductionRun with 32 elements"},
      {"17 values: positions 18 to 29 have defaults", as_array(full, 17),
       "invalid length 29, expected struct ProductionRun with 32 elements"},
      {"15 values: selection has no default here", as_array(full, 15),
       "invalid length 15, expected struct ProductionRun with 32 elements"},
      {"empty array", codec::Value::array(), "invalid length 0, expected struct ProductionRun with 32 elements"},
      {"33 values", too_long, "invalid length 33, expected fewer elements in array"},
      {"result, error and recovery null", nulls_at_the_end, "ok"},
      {"selection null", null_selection, "ok"},
      {"choices null", null_choices, "invalid type: null, expected a sequence"},
      {"a number", json("7"), "invalid type: integer `7`, expected struct ProductionRun"},
      {"null", codec::Value(), "invalid type: null, expected struct ProductionRun"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(production_run_from_value(c.input)), c.expected) << c.what;
  }
}

TEST(ProductionRun, NestedArrayForms) {
  struct Case {
    const char* what;
    const char* key;
    const char* value;  // JSON text put under `key` of the minimal document
    const char* expected;
  };
  // An array may stop early when the members left over all have defaults: a step may end after
  // four of its six values and a prefab after eight of nine. An applied fit may not stop after
  // `fitId`, although `fitId` and `name` can both be absent in object form, so the reported length
  // there is 2. A version record takes empty arrays for its state and summary, because their own
  // members can all be defaulted.
  const std::vector<Case> cases = {
      {"step of four values", "steps", R"([["k","n","running",""]])", "ok"},
      {"step of six with null times", "steps", R"([["k","n","running","",null,null]])", "ok"},
      {"step of three values", "steps", R"([["k","n","running"]])",
       "invalid length 3, expected struct ProductionStep with 6 elements"},
      {"step of seven values", "steps", R"([["k","n","s","d",null,null,null]])",
       "invalid length 7, expected fewer elements in array"},
      {"choice of two values", "choices", R"([["s","avatar"]])", "ok"},
      {"choice of one value", "choices", R"([["s"]])",
       "invalid length 1, expected struct SourceChoice with 2 elements"},
      {"prefab of eight values", "prefabs", R"([["s","p","n",true,true,false,false,[]]])", "ok"},
      {"prefab of seven values", "prefabs", R"([["s","p","n",true,true,false,false]])",
       "invalid length 7, expected struct PrefabCandidate with 9 elements"},
      {"selection of a path and no outfits", "selection", R"(["Assets/A.prefab",[]])", "ok"},
      {"outfit of five values", "selection", R"(["a",[["s","p","merge_armature","",""]]])",
       "invalid length 5, expected struct OutfitSelection with 6 elements"},
      {"editor of two strings", "editor", R"(["/u","2022.3.22f1"])", "ok"},
      {"applied fit of two values", "appliedFits", R"([["s",null]])",
       "invalid length 2, expected struct AppliedFit with 4 elements"},
      {"garment changes of the id alone", "fitChanges", R"([["s"]])", "ok"},
      {"garment changes with a null second value", "fitChanges", R"([["s",null]])",
       "invalid type: null, expected a sequence"},
      {"adjustments of two values", "recipeAdjustments", R"([[],[]])", "ok"},
      {"adjustments of one value", "recipeAdjustments", R"([[]])",
       "invalid length 1, expected struct RecipeAdjustments with 3 elements"},
      {"version record of five values", "revisions", R"([["r","sdk_fix","t",[],[]]])", "ok"},
      {"version record of four values", "revisions", R"([["r","sdk_fix","t",[]]])",
       "invalid length 4, expected struct ProductionRevision with 6 elements"},
      {"vector of two numbers", "fitChanges", R"([["s",[["",[0,0],[0,0,0,1],[1,1,1]]]]])",
       "invalid length 2, expected struct FitVec3 with 3 elements"},
      {"rotation of five numbers", "fitChanges", R"([["s",[["",[0,0,0],[0,0,0,1,0],[1,1,1]]]]])",
       "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    codec::Value doc = fixture_value("run-minimal.json");
    // The value is put under its key in an otherwise valid object, so the outcome depends on the
    // nested array alone.
    doc[c.key] = json(c.value);
    EXPECT_EQ(outcome(production_run_from_value(doc)), c.expected) << c.what;
  }
}

TEST(ProductionRun, TextRules) {
  const std::string minimal = fixture_text("run-minimal.compact.json");
  // `minimal` opens with {"schemaVersion":"0.1", so a key put right after the
  // brace lands at a known column.
  auto with_prefix = [&](std::string members) { return "{" + members + minimal.substr(1); };
  auto with_choices = [&](std::string_view choices) {
    std::string text = minimal;
    // 12 is the length of `"choices":[]`, the exact piece being replaced. The minimal document has
    // an empty list there, so the search finds it.
    return text.replace(text.find(R"("choices":[])"), 12, R"("choices":)" + std::string(choices));
  };
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  // Columns that lie past the start depend on the bytes of the compact fixture and move when it is
  // edited. `{}` begins at column 541 because the document is 539 characters long and a space
  // follows it. A repeated key is reported at its closing quote: `completedAt` ends at column 75
  // in the fixture, and the 19 characters put in front move that to 94.
  const std::vector<Case> cases = {
      {"document then white space", minimal + "\n   ", "ok"},
      {"second value after the document", minimal + " {}", "trailing characters at line 1 column 541"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n", "EOF while parsing a value at line 2 column 0"},
      {"runId twice with equal values", with_prefix(R"("runId":"line-2",)"),
       "duplicate field `runId` at line 1 column 118"},
      {"completedAt null, then again", with_prefix(R"("completedAt":null,)"),
       "duplicate field `completedAt` at line 1 column 94"},
      {"enumeration as a number", with_prefix(R"("choices":[{"sourceId":"s","role":1}],)"),
       "expected value at line 1 column 36"},
      {"enumeration in its one-key form", with_choices(R"([{"sourceId":"s","role":{ "avatar" : null }}])"), "ok"},
      {"enumeration object with a second member",
       with_choices(R"([{"sourceId":"s","role":{"avatar":null,"auto":null}}])"), "expected value"},
      {"choice given as three values", with_choices(R"([["s","auto","x"]])"), "trailing characters"},
  };
  for (const Case& c : cases) {
    // The last two expected texts name no position although messages from text do end with one.
    // The expectation is therefore passed to `message_for` along with the outcome, and the result
    // is what gets compared.
    EXPECT_EQ(message_for(outcome(parse_production_run(c.text)), c.expected), c.expected) << c.what;
  }

  // The document is one level, so `result` may nest 126 more.
  auto nested_result = [&](int depth) {
    std::string text = fixture_text("run-minimal.compact.json");
    const std::string null_result = R"("result":null)";
    // Only the null is exchanged for `depth` opening brackets and as many closing ones, so the
    // text stays valid JSON and nesting is the one thing that varies.
    text.replace(text.find(null_result), null_result.size(),
                 "\"result\":" + std::string(depth, '[') + std::string(depth, ']'));
    return text;
  };
  EXPECT_EQ(outcome(parse_production_run(nested_result(126))), "ok");
  // With the document's own object, 126 arrays make 127 levels, which still read, and one more is
  // refused. The column is that of the 127th opening bracket: 505 characters come before the first
  // one, and 505 plus 127 is 632.
  EXPECT_EQ(outcome(parse_production_run(nested_result(127))), "recursion limit exceeded at line 1 column 632");

  // 33 values: the reader wants the closing bracket where the 33rd begins.
  std::string too_long = support::json::write_compact(as_array(fixture_value("run-full.json"), 32));
  // The final bracket is swapped for a further value and a new bracket, which makes 33 values
  // without parsing the text again.
  too_long.replace(too_long.size() - 1, 1, ",null]");
  // The text ends in `null]`, five characters, so the extra value starts four columns before the
  // last one: in a text of 100 characters it would fill columns 96 to 99. The held value form
  // words the same fault as an invalid length of 33.
  EXPECT_EQ(outcome(parse_production_run(too_long)),
            "trailing characters at line 1 column " + std::to_string(too_long.size() - 4));
}

TEST(ProductionRun, RepeatedMapKeyKeepsItsLastValue) {
  std::string text = fixture_text("run-minimal.compact.json");
  const std::string empty_pins = R"("packagePins":{})";
  // `b` is given twice with another key in between. The later "3" replaces "1" without an error,
  // since the rule against repeats covers the keys of a record and not those of a map.
  text.replace(text.find(empty_pins), empty_pins.size(), R"("packagePins":{"b":"1","a":"2","b":"3"})");
  auto run = parse_production_run(text);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->package_pins, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  // The written pins come out in key order, `a` before `b`, whatever order they were read in, so
  // equal pins give equal compact text.
  EXPECT_NE(serialize_production_run_compact(*run).find(R"("packagePins":{"a":"2","b":"3"})"), std::string::npos);
}

}  // namespace
}  // namespace qor::orchestrator

/*
 * Pins the digest inputs, the compact JSON text and the plan reply. Expected digests are fixed
 * constants, checked first against an input built by hand and then against the function under
 * test, so a failure shows whether the JSON text or the function's choice of members changed. The
 * later tests save a line "r1" through PlanFixture and plan it through the service, covering
 * stability, the effect of a recheck, label normalisation, recipe data and refusals.
 */
#include "orchestrator/wyk_production/plan_digest.h"

#include <gtest/gtest.h>

#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_steps.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/digest.h"
#include "support/hex_hash.h"

namespace qor::orchestrator::plan_digest_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;

TEST(PlanDigest, DigestOfJsonValues) {
  // The hashed text here is the two bytes "{}".
  EXPECT_EQ(plan_digest_of(Value::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(sha256_digest_bytes("").size(), 32u);
  EXPECT_EQ(support::encode_lower_hex(sha256_digest_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Value v = Value::parse(R"({"b":[1,-2,0.5,true,null],"a":"\u00e9/\u007f\n\u0001\""})");
  EXPECT_EQ(serialize_json_value_compact(v), "{\"b\":[1,-2,0.5,true,null],\"a\":\"\xc3\xa9/\x7f\\n\\u0001\\\"\"}");
}

// The digest input of a line plan, member by member, maps in key order.
TEST(PlanDigest, LinePlanDigestCoversItsInputInOrder) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  line.project_root = "/projects/r1";
  // Keeps the first source and the first prefab of the prepared line, so the hashed input stays
  // small.
  line.sources.resize(1);
  line.prefabs.resize(1);
  line.revision = 3;
  line.project_fingerprint = "pf";
  line.unity_fingerprint = "uf";
  line.recipe_id = "recipe-1";
  // Inserted in reverse key order on purpose; the expected input below lists "a.pkg" and "s1"
  // first.
  line.package_pins.emplace("z.pkg", "2.0.0");
  line.package_pins.emplace("a.pkg", "1.0.0");
  line.recipe_source_hashes.emplace("s2", "22");
  line.recipe_source_hashes.emplace("s1", "11");
  line.recipe_adjustments = RecipeAdjustments{{{"Assets/M.mat", "0.1", "1"}}, {"fix-a"}, {}};
  AssemblySelection selection;
  selection.avatar_prefab = "Assets/A/Avatar.prefab";
  // The padded label " Coat " reaches the digest as it is, because line_plan_digest hashes the
  // selection without normalising it.
  selection.outfits = {{"b", "Assets/B/Coat.prefab", BindingMode::merge_armature, "", " Coat ", true}};
  AppliedFit fit{"b", "fit-1", "Loose", {}};
  fit.objects.push_back(FitObject{"Coat/Sleeve", {0.0, 1.5, 0.0}, {0.0, 0.0, 0.0, 1.0}, {1.0, 1.0, 1.0}});

  // Comes from the codec rather than a literal, but its hash is part of the input, so the fixed
  // digest still pins this text. The same holds for the editor, sources and prefabs.
  const std::string objects_text = codec::encode_text(fit.objects);
  // The digests below are the SHA-256 of this input's compact text, worked
  // out apart from this code.
  Value input = Value::object();
  input["runId"] = "r1";
  input["revision"] = 3;
  input["editor"] = codec::encode(line.editor);
  input["projectRoot"] = line.project_root;
  input["sources"] = codec::encode(line.sources);
  input["prefabs"] = codec::encode(line.prefabs);
  input["projectFingerprint"] = "pf";
  input["unityFingerprint"] = "uf";
  // Written out by hand to fix the member names and order of an encoded selection, including the
  // text form of the binding mode.
  input["selection"] = Value::parse(
      R"({"avatarPrefab":"Assets/A/Avatar.prefab","outfits":[{"sourceId":"b","prefabPath":"Assets/B/Coat.prefab",)"
      R"("mode":"merge_armature","bone":"","toggleName":" Coat ","active":true}]})");
  input["recipeId"] = "recipe-1";
  input["recipeSourceHashes"] = Value::parse(R"({"s1":"11","s2":"22"})");
  input["packagePins"] = Value::parse(R"({"a.pkg":"1.0.0","z.pkg":"2.0.0"})");
  input["recipeAdjustments"] = Value::parse(R"({"lighting":[{"material":"Assets/M.mat","min":"0.1","max":"1"}],"sdkFixes":["fix-a"]})");
  input["fits"] = Value::array({Value::parse(R"({"sourceId":"b","fitId":"fit-1","name":"Loose"})")});
  input["fits"][0]["objectsSha256"] = support::sha256_hex(objects_text);
  const std::string full = "6c8988d21a8b024f81b84effe91e1e0474a626033966970375258e27f67a5e93";
  // If this check fails, the encoded or compact text has changed; if only the next one fails,
  // line_plan_digest builds a different input.
  EXPECT_EQ(plan_digest_of(input), full);
  EXPECT_EQ(line_plan_digest(line, selection, {fit}).value(), full);

  // A stored document with its map members in another order gives the same digest.
  std::string text = serialize_production_run_compact(line);
  const std::string sorted_pins = R"("packagePins":{"a.pkg":"1.0.0","z.pkg":"2.0.0"})";
  // Must stop the test here: replacing at npos would throw instead of reporting what is missing.
  ASSERT_NE(text.find(sorted_pins), std::string::npos);
  text.replace(text.find(sorted_pins), sorted_pins.size(), R"("packagePins":{"z.pkg":"2.0.0","a.pkg":"1.0.0"})");
  const ProductionRun reread = parse_production_run(text).value();
  EXPECT_EQ(line_plan_digest(reread, selection, {fit}).value(), full);

  // Nothing recipe-related: nulls and empty maps.
  ProductionRun plain = f.prepared_line("r1");
  plain.project_root = "/projects/r1";
  plain.sources.resize(1);
  plain.prefabs.resize(1);
  // Assigning to a key that exists keeps its place, so the edited input still has the member order
  // of line_plan_digest. The values are those of a freshly prepared line: revision 0 and empty
  // fingerprints.
  input["revision"] = 0;
  input["projectFingerprint"] = "";
  input["unityFingerprint"] = "";
  input["recipeId"] = nullptr;
  input["recipeSourceHashes"] = Value::object();
  input["packagePins"] = Value::object();
  input["recipeAdjustments"] = nullptr;
  input["fits"] = Value::array();
  const std::string plain_digest = "1b0ba6cb90c05410fba71ff85400b3cba4b53f3196cee54fbc51fd4ac53cbe4c";
  EXPECT_EQ(plan_digest_of(input), plain_digest);
  EXPECT_EQ(line_plan_digest(plain, selection, {}).value(), plain_digest);
}

// Checks a rollback digest first for a line without a restore point, where both snapshot members
// are null, then with a snapshot id and selection filled in. The two digests differ although
// revision and current fingerprint stay the same.
TEST(PlanDigest, RestorePointDigest) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  line.project_root = "/projects/r1";
  line.revision = 9;
  Value input = Value::object();
  input["operation"] = "restore";
  input["runId"] = "r1";
  input["revision"] = 9;
  input["editor"] = codec::encode(line.editor);
  input["projectRoot"] = line.project_root;
  input["snapshotId"] = nullptr;
  input["snapshotSelection"] = nullptr;
  input["currentFingerprint"] = "fp-now";
  // The SHA-256 of the input's compact text, worked out apart from this code.
  const std::string bare = "af2900df81ede618ce32299e35a66993d1f3672d16ddf0db4629c0797594760c";
  EXPECT_EQ(plan_digest_of(input), bare);
  EXPECT_EQ(restore_point_digest(line, "fp-now").value(), bare);
  line.snapshot_id = "snap-1";
  line.snapshot_selection = testing::two_outfit_selection();
  input["snapshotId"] = "snap-1";
  input["snapshotSelection"] = codec::encode(*line.snapshot_selection);
  const std::string with_snapshot = "46660a529fb4e61cc44422e2db49f33887b5184af0784e31ad544a2bf15f7531";
  EXPECT_EQ(plan_digest_of(input), with_snapshot);
  EXPECT_EQ(restore_point_digest(line, "fp-now").value(), with_snapshot);
}

// Stores the prepared line "r1" before a test body runs, since plan_line loads the line by its id.
struct PlanFixture : LineFixture {
  PlanFixture() {
    ProductionRun l = prepared_line("r1");
    // EXPECT rather than ASSERT, because the fatal form returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(save_line(*service, l).has_value());
  }
  // value() throws when the plan is refused, so tests that expect a refusal call plan_line
  // directly.
  Value plan(const AssemblySelection& selection) { return plan_line(*service, "r1", selection).value(); }
};

TEST(PlanDigest, PlanIsStableAndWritesNothing) {
  PlanFixture f;
  // The stored document is compared as text, so even a rewrite with a raised revision would show.
  const std::string before = test_support::read_file(f.data / "runs" / "r1.json");
  const Value first = f.plan(testing::two_outfit_selection());
  const Value second = f.plan(testing::two_outfit_selection());
  EXPECT_EQ(first, second);
  EXPECT_EQ(test_support::read_file(f.data / "runs" / "r1.json"), before);
  // Source "d" is in no outfit and holds no avatar prefab, yet it is still listed, as
  // "import_only".
  EXPECT_EQ(support::json::write_compact(first["inputs"]),
            R"([{"sourceId":"a","name":"Avatar item","role":"avatar"},{"sourceId":"b","name":"Coat item","role":"outfit"},)"
            R"({"sourceId":"c","name":"Hat item","role":"outfit"},{"sourceId":"d","name":"Shader item","role":"import_only"}])");
  // Comparing two Values may not show the member order, so the keys are collected in the order the
  // reply gives them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "runId", "planDigest", "inputs", "selection", "editor",
                                            "projectRoot", "rebuild", "preserveOriginals", "officialSdkChecks",
                                            "adjustments", "fits"}));
  EXPECT_EQ(first["rebuild"], false);  // never assembled
  EXPECT_EQ(first["preserveOriginals"], true);
  EXPECT_EQ(first["officialSdkChecks"], "not_run");
  EXPECT_TRUE(first["adjustments"].is_null());
  EXPECT_EQ(first["fits"], Value::array());
}

TEST(PlanDigest, RecheckBetweenPlansChangesDigest) {
  PlanFixture f;
  const Value before = f.plan(testing::two_outfit_selection());
  ProductionRun line = load_line(*f.service, "r1").value();
  testing::ScriptedLineTask task;
  UnityExchangeOutcome same = testing::fake_unity_outcome();
  // Unity answers with the prefabs the line already has, so the recheck brings no new prefab into
  // the digest input.
  same.prefabs = line.prefabs;
  f.port->script.inspect_in_unity.push(same);
  ASSERT_TRUE(begin_line_step(*f.service, line, task, "reinspect", "Reinspect").has_value());
  ASSERT_TRUE(recheck_line_in_unity(*f.service, line, task).has_value());
  line.result = Value::object();
  // The fingerprints are hashed too, so they are set back to the empty text of a fresh line;
  // otherwise they could account for the difference by themselves.
  line.project_fingerprint = "";
  line.unity_fingerprint = "";
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  const Value after = f.plan(testing::two_outfit_selection());
  EXPECT_NE(after["planDigest"], before["planDigest"]);  // only the revision rose
}

TEST(PlanDigest, BlankSwitchLabelsNormaliseOthersKeepTheirSpaces) {
  PlanFixture f;
  AssemblySelection empty = testing::two_outfit_selection();
  AssemblySelection spaces = empty;
  spaces.outfits[1].toggle_name = "   ";
  AssemblySelection tabs = empty;
  // The second character takes three UTF-8 bytes, so a blank test that knew only ASCII white space
  // would keep this label and change the digest.
  tabs.outfits[1].toggle_name = "\t\xe3\x80\x80";  // tab and ideographic space
  const Value plain = f.plan(empty);
  EXPECT_EQ(f.plan(spaces)["planDigest"], plain["planDigest"]);
  EXPECT_EQ(f.plan(tabs)["planDigest"], plain["planDigest"]);
  // The reply must show the cleared label, not the three spaces received, so that it matches what
  // was hashed.
  EXPECT_EQ(f.plan(spaces)["selection"]["outfits"][1]["toggleName"], "");

  AssemblySelection padded = empty;
  // Only wholly blank labels are cleared. Trimming this one to "Hat" would change a text the user
  // chose, and the digest has to tell it from an empty label.
  padded.outfits[1].toggle_name = " Hat ";
  const Value kept = f.plan(padded);
  EXPECT_EQ(kept["selection"]["outfits"][1]["toggleName"], " Hat ");
  EXPECT_NE(kept["planDigest"], plain["planDigest"]);
}

TEST(PlanDigest, PlanWithObservedAvatarFitsAndAdjustments) {
  PlanFixture f;
  ProductionRun line = load_line(*f.service, "r1").value();
  AssemblySelection old = testing::two_outfit_selection();
  old.avatar_prefab = "Assets/A/Old.prefab";
  line.result = Value::object();
  // Stands for an earlier assembly with another avatar prefab, which is what turns `rebuild` to
  // true below.
  line.result["facts"]["observedSelection"] = codec::encode(old);
  line.recipe_adjustments = RecipeAdjustments{{{"Assets/M.mat", "0", "1"}}, {"fix-a"}, {}};
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  // The first fit has neither id nor name and must appear with nulls; the second has both. The
  // fake hands them out in this order, and the reply keeps it.
  f.adjustments->fits = {AppliedFit{"b", std::nullopt, std::nullopt, {}}, AppliedFit{"c", "fit-9", "Snug", {}}};
  const Value reply = f.plan(testing::two_outfit_selection());
  EXPECT_EQ(reply["rebuild"], true);
  EXPECT_EQ(support::json::write_compact(reply["adjustments"]),
            R"({"lighting":[{"material":"Assets/M.mat","min":"0","max":"1"}],"sdkFixes":["fix-a"]})");
  EXPECT_EQ(support::json::write_compact(reply["fits"]),
            R"([{"sourceId":"b","fitId":null,"name":null},{"sourceId":"c","fitId":"fit-9","name":"Snug"}])");
  // The digest is worked out from the local line while the plan used the stored one, so this also
  // shows that saving and loading keep the hashed members.
  EXPECT_EQ(reply["planDigest"], line_plan_digest(line, testing::two_outfit_selection(), f.adjustments->fits).value());
}

TEST(PlanDigest, PlanRefusals) {
  PlanFixture f;
  EXPECT_EQ(plan_line(*f.service, "r2", testing::two_outfit_selection()).error().code,
            "qor.wyk_production.run_not_found");
  AssemblySelection bad = testing::two_outfit_selection();
  // An avatar without outfits is refused by the selection rules, before fits are collected or a
  // digest is made.
  bad.outfits.clear();
  EXPECT_TRUE(has_production_error(plan_line(*f.service, "r1", bad).error(), "outfits_invalid", "Select the outfit prefabs."));
  // This file in the work project makes the line need a manual replay. It is written last because
  // plan_line tests for that before it checks the selection, so the "outfits_invalid" case above
  // would get this refusal instead.
  test_support::write_file(std::filesystem::path(f.project_root("r1")) / "ProjectSettings" / "QOR.FaceTracking.json", "{}");
  EXPECT_EQ(plan_line(*f.service, "r1", testing::two_outfit_selection()).error().code,
            "qor.wyk_production.face_tracking_manual_replay");
}

}  // namespace
}  // namespace qor::orchestrator::plan_digest_test

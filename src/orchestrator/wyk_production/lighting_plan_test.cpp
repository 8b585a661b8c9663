/*
 * Checks the lighting plan first on values built in memory (facts, reference vote, entries, digest
 * input) and then, from planned_line on, on real material files written below a fixture's data
 * directory. The two halves meet in the digest: one test pins its input bytes, another requires
 * the reply to carry the digest that a direct build yields. Many errors are matched by exact
 * detail text, so rewording a message breaks a test.
 */
#include "orchestrator/wyk_production/lighting_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/plan_digest.h"
#include "support/codec/codec.h"

namespace qor::orchestrator::lighting_plan_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
namespace fs = std::filesystem;

// An absent limit leaves its line out of the file, which is not the same as writing the default:
// such a material counts as not carrying that limit.
std::string mat_text(std::optional<std::string> min, std::optional<std::string> max, bool liltoon = true) {
  std::string text = "Material:\n  m_Floats:\n";
  if (min) text += "    - _LightMinLimit: " + *min + "\n";
  if (max) text += "    - _LightMaxLimit: " + *max + "\n";
  if (liltoon) text += "    - _lilToonVersion: 44\n";
  return text;
}

// The folders are made first because an ofstream does not create them and would write nothing
// without reporting it.
void write_mat(const fs::path& root, std::string_view material, const std::string& text) {
  const fs::path path = root / material;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

MaterialLightingFacts facts(std::optional<std::string> min, std::optional<std::string> max, bool liltoon = true) {
  return MaterialLightingFacts{std::move(min), std::move(max), liltoon};
}

// A fixture line starts without facts, which gives inspect_required; facts that exist in the wrong
// shape give result_invalid.
TEST(LightingPlan, MaterialUseFactsAreChecked) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  EXPECT_TRUE(has_production_error(read_material_use_facts(line).error(), "inspect_required",
                                   "This run's check has no material use facts. Reinspect the work project."));
  // One defect each: no array, an element that is no object, an empty owner, a missing renderer, a
  // path with "..". An empty renderer is legal, so the fourth case leaves the member out.
  const std::vector<std::string> malformed = {
      R"({"materialUse": {}})",
      R"({"materialUse": [1]})",
      R"({"materialUse": [{"owner": "", "renderer": "", "material": "Assets/a.mat"}]})",
      R"({"materialUse": [{"owner": "avatar", "material": "Assets/a.mat"}]})",
      R"({"materialUse": [{"owner": "avatar", "renderer": "", "material": "Assets/../a.mat"}]})",
  };
  for (const std::string& text : malformed) {
    line.result = Value::object();
    line.result["facts"] = Value::parse(text);
    EXPECT_TRUE(has_production_error(read_material_use_facts(line).error(), "result_invalid",
                                     "Material use facts are malformed."))
        << text;
  }
  Value uses = Value::array();
  // 513 is one above MAX_MATERIAL_USES. The elements are valid and identical, so only the count
  // can cause the refusal.
  for (int i = 0; i < 513; ++i) uses.push_back({{"owner", "avatar"}, {"renderer", "R"}, {"material", "Assets/a.mat"}});
  line.result["facts"] = {{"materialUse", uses}};
  EXPECT_EQ(read_material_use_facts(line).error().code, "qor.wyk_production.result_invalid");
  // Back at exactly 512 the list is accepted, duplicates included, and the unknown member on the
  // first element is tolerated.
  uses.erase(uses.size() - 1);
  uses[0]["extra"] = 1;
  line.result["facts"] = {{"materialUse", uses}};
  EXPECT_EQ(read_material_use_facts(line).value().size(), 512u);
}

struct VoteCase {
  std::string name;
  std::vector<MaterialUse> uses;
  std::map<std::string, MaterialLightingFacts> facts;
  std::optional<LightingLimits> reference;
  std::optional<std::string> reason;
};

TEST(LightingPlan, ReferenceVoteTable) {
  // Body is compared with the last part of the renderer path, ignoring case. In the second row
  // 0.05/1 is carried by three of four materials, yet the two Body renderers disagree, so the
  // result is a tie with no fallback to the majority. Votes compare the carried text: 1.0 and 1
  // get one vote each, while a missing min joins 0.05 and wins two to one. The outfit's lilToon
  // shirt in the last row does not vote.
  const std::vector<VoteCase> cases = {
      {"one Body limit wins over a majority",
       {{"avatar", "Armature/body", "Assets/Body.mat"},
        {"avatar", "Hair", "Assets/H1.mat"},
        {"avatar", "Hair2", "Assets/H2.mat"}},
       {{"Assets/Body.mat", facts("0.1", "1")}, {"Assets/H1.mat", facts("0", "1")}, {"Assets/H2.mat", facts("0", "1")}},
       LightingLimits{"0.1", "1"},
       std::nullopt},
      {"two Body renderers with different limits tie",
       {{"avatar", "Body", "Assets/B1.mat"},
        {"avatar", "X/BODY", "Assets/B2.mat"},
        {"avatar", "Hair", "Assets/H1.mat"},
        {"avatar", "Hair2", "Assets/H2.mat"}},
       {{"Assets/B1.mat", facts("0.05", "1")},
        {"Assets/B2.mat", facts("0.1", "1")},
        {"Assets/H1.mat", facts("0.05", "1")},
        {"Assets/H2.mat", facts("0.05", "1")}},
       std::nullopt,
       "tie"},
      {"Bodysuit is no Body; majority A, A, B",
       {{"avatar", "Bodysuit", "Assets/A1.mat"}, {"avatar", "", "Assets/A2.mat"}, {"avatar", "", "Assets/B.mat"}},
       {{"Assets/A1.mat", facts("0", "1")}, {"Assets/A2.mat", facts("0", "1")}, {"Assets/B.mat", facts("0.2", "1")}},
       LightingLimits{"0", "1"},
       std::nullopt},
      {"1.0 and 1 vote apart",
       {{"avatar", "", "Assets/A.mat"}, {"avatar", "", "Assets/B.mat"}},
       {{"Assets/A.mat", facts("0", "1.0")}, {"Assets/B.mat", facts("0", "1")}},
       std::nullopt,
       "tie"},
      {"a missing min votes as 0.05",
       {{"avatar", "", "Assets/A.mat"}, {"avatar", "", "Assets/B.mat"}, {"avatar", "", "Assets/C.mat"}},
       {{"Assets/A.mat", facts(std::nullopt, "1")}, {"Assets/B.mat", facts("0.05", "1")}, {"Assets/C.mat", facts("0", "1")}},
       LightingLimits{"0.05", "1"},
       std::nullopt},
      {"no lilToon material on the Avatar",
       {{"avatar", "Body", "Assets/A.mat"}, {"src-b", "Shirt", "Assets/S.mat"}},
       {{"Assets/A.mat", facts("0", "1", false)}, {"Assets/S.mat", facts("0", "1")}},
       std::nullopt,
       "no_avatar_liltoon"},
  };
  for (const VoteCase& c : cases) {
    const LightingPlan plan = compose_lighting_plan(c.uses, c.facts);
    EXPECT_EQ(plan.reference, c.reference) << c.name;
    EXPECT_EQ(plan.reference_reason, c.reason) << c.name;
  }
}

TEST(LightingPlan, EntriesAndSkips) {
  // Y.mat is used by two outfits but gets one entry, under src-b, whose use comes first.
  // Shared.mat appears under an outfit before the Avatar, so a skip cannot rely on having met the
  // Avatar's use already.
  const std::vector<MaterialUse> uses = {
      {"avatar", "Body", "Assets/Body.mat"},
      {"src-c", "Skirt", "Assets/Z.mat"},
      {"src-b", "Shirt", "Assets/Shared.mat"},
      {"avatar", "Hair", "Assets/Shared.mat"},
      {"src-b", "Shirt", "Assets/Y.mat"},
      {"src-c", "Skirt", "Assets/Y.mat"},
      {"src-b", "Shirt", "Assets/Same.mat"},
      {"src-b", "Shirt", "Assets/TwoMax.mat"},
      {"src-b", "Shirt", "Assets/Plain.mat"},
  };
  // Body.mat sets the reference 0.05/1. Entries compare limits as numbers, unlike the vote, so
  // 5e-2 and 1.0 need no change. TwoMax.mat would differ if its max were defaulted (0/1), but a
  // material lacking a limit gets no entry; neither does Plain.mat, which is not lilToon.
  const std::map<std::string, MaterialLightingFacts> carried = {
      {"Assets/Body.mat", facts("0.05", "1")}, {"Assets/Z.mat", facts("0", "0.8")},
      {"Assets/Shared.mat", facts("0", "1")},  {"Assets/Y.mat", facts("0.1", "1")},
      {"Assets/Same.mat", facts("5e-2", "1.0")}, {"Assets/TwoMax.mat", facts("0", std::nullopt)},
      {"Assets/Plain.mat", facts("0", "0", false)},
  };
  LightingPlan plan = compose_lighting_plan(uses, carried);
  const LightingLimits ref{"0.05", "1"};
  EXPECT_EQ(plan.reference, ref);
  EXPECT_EQ(plan.entries, (std::vector<LightingEntry>{{"Assets/Y.mat", "src-b", {"0.1", "1"}, ref},
                                                      {"Assets/Z.mat", "src-c", {"0", "0.8"}, ref}}));
  EXPECT_EQ(plan.skipped, (std::vector<LightingSkip>{{"Assets/Shared.mat", "shared_with_avatar"}}));
  // Without a reference the skips stay and no entry is made.
  std::vector<MaterialUse> tie = uses;
  // Shared.mat carries 0/1, so a second Body renderer using it contradicts Body.mat's 0.05/1.
  tie.push_back({"avatar", "x/Body", "Assets/Shared.mat"});
  plan = compose_lighting_plan(tie, carried);
  EXPECT_EQ(plan.reference_reason, "tie");
  EXPECT_TRUE(plan.entries.empty());
  EXPECT_EQ(plan.skipped.size(), 1u);
}

TEST(LightingPlan, DigestInputIsCompactInKeyOrder) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  line.revision = 3;
  // The backslash and quote exercise JSON escaping, and the Ü below must stay unescaped. The
  // digest covers these bytes, so a different key order, space or escape would change it.
  line.project_root = "C:/p\\\"q";
  LightingPlan plan;
  plan.reference = LightingLimits{"0.05", "1"};
  plan.entries = {{"Assets/Ü/a.mat", "src-b", {"0", "1"}, {"0.05", "1"}}};
  plan.skipped = {{"Assets/s.mat", "shared_with_avatar"}};
  const Value input = lighting_plan_digest_input(line, "fp", plan);
  EXPECT_EQ(serialize_json_value_compact(input),
            R"({"operation":"lighting","runId":"r1","revision":3,"projectRoot":"C:/p\\\"q","projectFingerprint":"fp",)"
            R"("reference":{"min":"0.05","max":"1"},"entries":[{"material":"Assets/Ü/a.mat","sourceId":"src-b",)"
            R"("current":{"min":"0","max":"1"},"proposed":{"min":"0.05","max":"1"}}],)"
            R"("skipped":[{"material":"Assets/s.mat","reason":"shared_with_avatar"}]})");
  // The SHA-256 of the text above, worked out apart from this code.
  EXPECT_EQ(lighting_plan_digest(line, "fp", plan).value(),
            "69e9cfb013c672a6d3dbd88912d2586de45a3fd79706746f9d8b7731000ac8de");
  // Without a reference the key stays, with null as its value.
  plan.reference.reset();
  EXPECT_EQ(lighting_plan_digest_input(line, "fp", plan)["reference"], Value(nullptr));
}

// A succeeded line whose project holds the Avatar's Body material and two
// outfit materials.
ProductionRun planned_line(LineFixture& f) {
  ProductionRun line = f.line("r1");
  line.phase = "succeeded";
  // Has to match what the fake port reports when nothing is scripted, or the build ends in
  // project_drift.
  line.project_fingerprint = "project-fp";
  const fs::path root = line.project_root;
  write_mat(root, "Assets/Body.mat", mat_text("0.05", "1"));
  write_mat(root, "Assets/Shirt.mat", mat_text("0", "1"));
  // As a number 1.0 equals the Body's max of 1, so only Shirt.mat, with min 0 against 0.05, gets
  // an entry.
  write_mat(root, "Assets/Skirt.mat", mat_text("0.05", "1.0"));
  line.result = Value::object();
  line.result["facts"]["materialUse"] = Value::parse(R"([
    {"owner": "avatar", "renderer": "Body", "material": "Assets/Body.mat"},
    {"owner": "src-b", "renderer": "Shirt", "material": "Assets/Shirt.mat"},
    {"owner": "src-c", "renderer": "Skirt", "material": "Assets/Skirt.mat"}])");
  // plan_lighting loads the line by its run id, so it must be stored. gtest's ASSERT macros cannot
  // be used in a function that returns a value, hence EXPECT.
  EXPECT_TRUE(save_line(*f.service, line).has_value());
  return line;
}

TEST(LightingPlan, PlanReplyOfALine) {
  LineFixture f;
  const ProductionRun line = planned_line(f);
  const auto reply = plan_lighting(*f.service, "r1");
  ASSERT_TRUE(reply.has_value()) << reply.error().code;
  const auto built = build_lighting_plan(*f.service, line).value();
  EXPECT_EQ(serialize_json_value_compact(*reply),
            R"({"schemaVersion":"0.1","runId":"r1","planDigest":")" + built.second +
                R"(","reference":{"min":"0.05","max":"1"},"referenceReason":null,"entries":[{"material":"Assets/Shirt.mat",)"
                R"("sourceId":"src-b","current":{"min":"0","max":"1"},"proposed":{"min":"0.05","max":"1"}}],"skipped":[]})");
  // The same plan on another revision has another digest.
  ProductionRun later = line;
  // The files and limits stay as they were; the revision alone changes the digest.
  later.revision += 1;
  EXPECT_NE(build_lighting_plan(*f.service, later).value().second, built.second);
}

TEST(LightingPlan, RefusalsOfALine) {
  LineFixture f;
  ProductionRun line = planned_line(f);
  line.phase = "ready";
  EXPECT_TRUE(has_production_error(build_lighting_plan(*f.service, line).error(), "result_not_ready",
                                   "Assemble the Avatar before aligning material lighting."));
  line.phase = "succeeded";
  // This answer serves one build only: the last build below passes the fingerprint comparison
  // again and reaches the files.
  f.port->script.project_fingerprint.push(std::string("other-fp"));
  EXPECT_TRUE(has_production_error(
      build_lighting_plan(*f.service, line).error(), "project_drift",
      "The work project changed since its last check. Reinspect it before planning lighting."));
  // Skirt.mat would get no entry, yet its absence refuses the whole plan, since each used material
  // is read before composing.
  fs::remove(fs::path(line.project_root) / "Assets/Skirt.mat");
  EXPECT_EQ(build_lighting_plan(*f.service, line).error().code, "qor.wyk_production.material_unreadable");
}

TEST(LightingPlan, RecordedLimitsOfALine) {
  LineFixture f;
  ProductionRun line = planned_line(f);
  write_mat(line.project_root, "Assets/Plain.mat", mat_text("0", "1", false));
  write_mat(line.project_root, "Assets/Half.mat", mat_text("0", std::nullopt));
  line.result["facts"]["materialUse"].push_back({{"owner", "avatar"}, {"renderer", "A"}, {"material", "Assets/Plain.mat"}});
  line.result["facts"]["materialUse"].push_back({{"owner", "avatar"}, {"renderer", "A"}, {"material", "Assets/Half.mat"}});
  line.result["facts"]["materialUse"].push_back({{"owner", "src-d"}, {"renderer", "B"}, {"material", "Assets/Shirt.mat"}});
  // Limits keep their text, so Skirt.mat stays at 1.0. Plain.mat is left out as not lilToon,
  // Half.mat because its missing max is not defaulted here, and the second use of Shirt.mat adds
  // nothing.
  EXPECT_EQ(read_line_material_lighting(f.data_root(), line),
            (std::vector<MaterialLighting>{{"Assets/Body.mat", "0.05", "1"},
                                           {"Assets/Shirt.mat", "0", "1"},
                                           {"Assets/Skirt.mat", "0.05", "1.0"}}));
  EXPECT_TRUE(read_line_material_lighting(f.data_root(), f.line("r2")).empty());
  // Half.mat added nothing above, but once it cannot be read the other limits are dropped too: no
  // partial list comes back.
  fs::remove(fs::path(line.project_root) / "Assets/Half.mat");
  EXPECT_TRUE(read_line_material_lighting(f.data_root(), line).empty());
}

}  // namespace
}  // namespace qor::orchestrator::lighting_plan_test

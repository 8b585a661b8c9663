/*
 * Runs recipe resolution from end to end against real stores in a temporary folder and checks the
 * plan it writes. Each test fills a `Fixture` with items, copies or a recipe, calls
 * `run_recipe_job`, then reads the stored plan back through the plan id in the result. Ids come
 * from a counter and the time is a constant, so expected documents can be compared as exact text.
 * The tests cover which copy is chosen, the full shape of plan and result, and what happens when a
 * store finds nothing or cannot write.
 */
#include "provider-host/routes/production/recipe_resolution.h"

#include <gtest/gtest.h>

#include "bdl-store/artifacts.h"
#include "orchestrator/approved_plan_store.h"
#include "orchestrator/production_evidence_store.h"
#include "provider-host/routes/production/plan_hash.h"
#include "tests/support/temp_dir.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::host::recipe_resolution_test {
namespace {

namespace oc = orchestrator;
namespace json = support::json;
using json::Value;
using bdl::ArtifactMode;
using bdl::ArtifactRole;
using bdl::ArtifactInspectionState;

// On bad text the test is marked as failed but goes on with a null value, because EXPECT does not
// return.
Value read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Builds a digest of full length from one repeated character, so copies given different characters
// have different content and an expected string shows at once which copy was chosen.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// A warehouse in a BDL store file, a recipe folder, plan and evidence
// folders; ids "i1", "i2", … and the time "T".
struct Fixture {
  // Declared first and so destroyed last, after the store whose database file lies inside it.
  test_support::TempDir dir;
  std::shared_ptr<bdl::BdlStore> store;
  RecipeResolutionInput input;
  // Starts at zero in each fixture, so the number in an id tells how many were handed out before
  // it.
  int ids = 0;

  Fixture() {
    auto opened = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
    EXPECT_TRUE(opened.has_value());
    store = std::make_shared<bdl::BdlStore>(std::move(*opened));
    input.recipe_id = "r1";
    input.correlation_id = "c-1";
    input.bdl_store = store;
    input.recipes = oc::RecipeDocumentStore{orchestrator::store_folder_at(dir / "recipes"), support::new_system_clock()};
    input.plans = orchestrator::store_folder_at(dir / "plans");
    input.evidence = orchestrator::store_folder_at(dir / "evidence");
    // Applies when neither the item nor the store's global setting names a mode.
    input.default_mode = ArtifactMode::use_original_unitypackage;
    input.now_text = [] { return std::string("T"); };
    // Captures `this`: a copied or moved fixture would go on counting in the old object, so a
    // fixture has to be used in place.
    input.new_id = [this] { return "i" + std::to_string(++ids); };
  }

  void recipe(std::string_view content) {
    // Base revision 0 stands for a recipe that is not stored yet, so this helper serves a
    // fixture's first write. Replacing the document takes the current revision, as the last test
    // does with 1.
    ASSERT_TRUE(oc::write_recipe_document(input.recipes, "r1", read(content), 0).has_value());
  }
  std::string item(std::optional<ArtifactMode> mode) {
    auto created = bdl::create_warehouse_item(*store, {}, "Item", "imported_material", "t");
    EXPECT_TRUE(created.has_value());
    if (mode) {
      EXPECT_TRUE(bdl::set_item_artifact_mode(*store, created->warehouse_item_id, mode).has_value());
    }
    return created->warehouse_item_id;
  }
  // A copy of content `c` at `path` with `role`, its artifact in `state`.
  std::string copy(const std::string& item_id, char c, const std::string& path, ArtifactRole role,
                   ArtifactInspectionState state) {
    EXPECT_TRUE(bdl::register_local_artifact(*store, {sha(c), 1, std::nullopt, std::nullopt, "t"}).has_value());
    using S = ArtifactInspectionState;
    // An artifact just registered counts as untrusted, so that state needs no verdict. Rejected is
    // set in one step and carries a reason; admitted takes two, inspected and then admitted.
    if (state != S::untrusted) {
      const S first = state == S::rejected ? S::rejected : S::inspected;
      EXPECT_TRUE(bdl::set_artifact_verdict(*store, sha(c), first, "t",
                                            first == S::rejected ? std::optional<std::string>("bad") : std::nullopt)
                      .has_value());
      if (state == S::admitted) {
        EXPECT_TRUE(bdl::set_artifact_verdict(*store, sha(c), S::admitted, "t", std::nullopt).has_value());
      }
    }
    auto added = bdl::add_artifact_copy(*store, {}, item_id, sha(c), path, "/s/" + path, role, "t");
    EXPECT_TRUE(added.has_value());
    return added ? added->copy_id : "";
  }
  void supersede(const std::string& copy_id) {
    // The row alone marks the copy as superseded; its artifact keeps its state, so a test can have
    // a copy that is admitted and yet superseded. The lock is held until the function ends.
    auto conn = store->lock();
    ASSERT_TRUE(conn.get()
                    .exec("INSERT INTO superseded_generated_copies(copy_id,replaced_original_sha256,superseded_at) "
                          "VALUES ('" + copy_id + "','" + sha('d') + "','t')")
                    .has_value());
  }
  Value plan(const Value& result) {
    // The outer layer says whether the store could be read, the inner one whether the plan exists.
    // Both must hold before the double dereference.
    auto found = oc::find_approved_plan(input.plans, result["planId"].get<std::string>());
    EXPECT_TRUE(found && found->has_value());
    return found && found->has_value() ? **found : Value();
  }
};

// One asset "a" with `source_ref`, one relation to it, the avatar on it.
std::string one_asset(const std::string& source_ref) {
  // `source_ref` is pasted in as raw JSON, so it must be a complete value such as `{}`. The
  // relation and the target share instance "n", so one source decides both the plan's target and
  // its only job.
  return R"({"assets":[{"id":"a","sourceRef":)" + source_ref +
         R"(}],"instances":[{"id":"n","assetId":"a"}],"relations":[{"id":"rel","kind":"k","assetInstanceId":"n"}],)"
         R"("target":{"avatarInstanceId":"n"}})";
}

TEST(RecipeResolution, ChoosesTheCopyByModeAndState) {
  Fixture f;
  using S = ArtifactInspectionState;
  // Each item: (mode, copies) and the resolved source expected of it.
  const std::string gen = f.item(ArtifactMode::generate_vpm);
  f.copy(gen, 'a', "b.zip", ArtifactRole::generated_vpm, S::admitted);
  const std::string gen_orig = f.item(std::nullopt);  // follows the global default
  // For an original the mode decides, not the state: this one is chosen although it was rejected
  // and an admitted generated copy is at hand.
  f.copy(gen_orig, 'b', "a.unitypackage", ArtifactRole::original, S::rejected);
  f.copy(gen_orig, 'c', "b.zip", ArtifactRole::generated_vpm, S::admitted);
  const std::string superseded = f.item(ArtifactMode::generate_vpm);
  // The mode asks for a generated copy, but neither qualifies: 'e' is admitted but superseded, 'f'
  // is not superseded but only inspected. The untrusted original 'd' is used instead, with
  // `fallbackUsed` true.
  f.copy(superseded, 'd', "a.unitypackage", ArtifactRole::original, S::untrusted);
  f.supersede(f.copy(superseded, 'e', "b.zip", ArtifactRole::generated_vpm, S::admitted));
  f.copy(superseded, 'f', "c.zip", ArtifactRole::generated_vpm, S::inspected);
  const std::string only_gen = f.item(ArtifactMode::use_original_unitypackage);
  // The fallback does not work the other way round: in original mode an item with only a generated
  // copy counts as missing.
  f.copy(only_gen, '1', "b.zip", ArtifactRole::generated_vpm, S::admitted);
  struct Case {
    std::string item;
    std::string expected;
  };
  // The evidence of a missing source is "i2", since the resolution itself takes "i1" first.
  const Case cases[] = {
      {gen, R"({"sourceKind":"generated_vpm","artifactSha256":")" + sha('a') + R"(","warehouseItemId":")" + gen +
                R"(","fallbackUsed":false})"},
      {gen_orig, R"({"sourceKind":"original","artifactSha256":")" + sha('b') + R"(","warehouseItemId":")" +
                     gen_orig + R"(","fallbackUsed":false})"},
      {superseded, R"({"sourceKind":"original","artifactSha256":")" + sha('d') + R"(","warehouseItemId":")" +
                       superseded + R"(","fallbackUsed":true})"},
      {only_gen, R"({"sourceKind":"original","artifactSha256":null,"warehouseItemId":")" + only_gen +
                     R"(","fallbackUsed":false,"missing":true,"evidenceId":"i2"})"},
      {"whi-none", R"({"sourceKind":"generated_vpm","artifactSha256":null,"warehouseItemId":"whi-none",)"
                   R"("fallbackUsed":false,"missing":true,"evidenceId":"i2"})"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case gives empty recipe and plan folders and restarts the ids,
    // while the shared store keeps the items made above.
    Fixture g;
    g.store = f.store;
    g.input.bdl_store = f.store;
    // No such item exists to take a mode from, so the reference names the role itself, and that
    // becomes the `sourceKind` of the missing source.
    const std::string role = c.item == "whi-none" ? R"(,"role":"generated_vpm")" : "";
    g.recipe(one_asset(R"({"warehouseItemId":")" + c.item + "\"" + role + "}"));
    auto result = run_recipe_job(g.input);
    ASSERT_TRUE(result.has_value()) << c.item;
    const Value plan = g.plan(**result);
    EXPECT_EQ(json::write_compact(plan["target"]["resolvedSource"]), c.expected) << c.item;
    const bool missing = c.expected.find("missing") != std::string::npos;
    // An empty array prints as `[]`, two characters, so a longer text means at least one job. A
    // missing source must give none.
    EXPECT_EQ(json::write_compact(plan["jobs"]).size() > 2, !missing) << c.item;
    if (missing) {
      auto evidence = oc::read_production_evidence(g.input.evidence, "i2");
      ASSERT_TRUE(evidence && evidence->has_value());
      EXPECT_EQ((*evidence)->subject.ref, "warehouse:" + c.item);
      EXPECT_EQ((*evidence)->source_ref.local_resolution_id, "i1");
    }
  }
  // The global default (generate_vpm) reaches the item without its own mode.
  ASSERT_TRUE(bdl::set_global_default_mode(*f.store, ArtifactMode::generate_vpm).has_value());
  // The store's setting wins over `input.default_mode`, which still says original: the same item
  // now yields 'c' instead of 'b'. This is the first recipe in `f`, as the cases wrote theirs into
  // their own fixtures.
  f.recipe(one_asset(R"({"warehouseItemId":")" + gen_orig + "\"}"));
  auto result = run_recipe_job(f.input);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(f.plan(**result)["target"]["resolvedSource"]["artifactSha256"], sha('c'));
}

TEST(RecipeResolution, BuildsThePlanAndItsResult) {
  Fixture f;
  using S = ArtifactInspectionState;
  const std::string w = f.item(std::nullopt);
  f.copy(w, 'a', "a.unitypackage", ArtifactRole::original, S::untrusted);
  // The second asset has no id and instance "n2" has no `assetId`; both read as empty text and
  // therefore match. The unknown instance "zz" ends at the same asset, so two relations become
  // jobs with an empty `assetId` and the original of `w`.
  f.recipe(R"({"recipeId":"R","assets":[{"id":"p","sourceRef":null},{"sourceRef":{"warehouseItemId":")" + w +
           R"("}},{"id":"skip"},{"id":"m","sourceRef":{"warehouseItemId":"whi-x"}}],)"
           R"("instances":[{"id":"n1","assetId":"p"},{"id":"n2","entrypoint":{"selectorId":7}},{"id":"n3","assetId":"m"}],)"
           R"("relations":[{"id":"x1","kind":"attach_to_bone","assetInstanceId":"n2","bone":"Hips","other":1},)"
           R"({"id":"x2","kind":"exclude_object","assetInstanceId":"n1"},)"
           R"({"kind":"set_object_active","assetInstanceId":"zz","selector":{"s":1},"active":false},)"
           R"({"id":"x4","assetInstanceId":"n3"}],"target":{"avatarInstanceId":"n3"}})");
  // Two assets count as missing: "p", whose `sourceRef` is null, and "m", whose item is unknown.
  // "skip" has no `sourceRef` at all and adds nothing. Relations x2 and x4 lead to the missing
  // ones, so they are listed as skipped instead of becoming jobs.
  auto result = run_recipe_job(f.input);
  ASSERT_TRUE(result.has_value()) << result.error().code;
  // Ids in order: resolution i1, evidence i2 (provider) and i3 (whi-x), jobs
  // i4 and i5, plan i6, environment i7.
  EXPECT_EQ(json::write_compact(**result),
            R"({"planId":"i6","planStatus":"draft","localResolutionId":"i1","missingCount":2,)"
            R"("evidenceIds":["i2","i3"],"skippedJobIds":["x2","x4"]})");
  const std::string original = R"({"sourceKind":"original","artifactSha256":")" + sha('a') +
                               R"(","warehouseItemId":")" + w + R"(","fallbackUsed":false})";
  Value plan = f.plan(**result);
  // Left without its closing brace on purpose: closed, it is the document the hash is computed
  // from; with `planHash` appended, it is the stored plan. The relation's member "other" does not
  // appear, while "bone" is carried into the inputs.
  const std::string body =
      R"({"schemaVersion":"0.3","planId":"i6","recipeId":"R","recipeRevision":1,"localResolutionId":"i1",)"
      R"("environmentId":"i7","createdAt":"T","approvedAt":"T",)"
      R"("fingerprint":{"expectedProjectFingerprint":"not_verified_at_resolution"},)"
      R"("target":{"avatarInstanceId":"n3","resolvedSource":{"sourceKind":"original","artifactSha256":null,)"
      R"("warehouseItemId":"whi-x","fallbackUsed":false,"missing":true,"evidenceId":"i3"}},)"
      R"("jobs":[{"jobId":"i4","kind":"attach_to_bone","inputs":{"assetId":"","resolvedSource":)" + original +
      R"(,"bone":"Hips","selectorId":7}},{"jobId":"i5","kind":"set_object_active","inputs":{"assetId":"",)"
      R"("resolvedSource":)" + original + R"(,"selector":{"s":1},"active":false}}],"status":"draft")";
  EXPECT_EQ(json::write_compact(plan), body + R"(,"planHash":")" + compute_plan_hash(read(body + "}")) + "\"}");
  auto provider = oc::read_production_evidence(f.input.evidence, "i2");
  ASSERT_TRUE(provider && provider->has_value());
  EXPECT_EQ((*provider)->subject.ref, "provider:unknown:unknown");
  EXPECT_EQ((*provider)->detail, "provider-sourced asset has no import record on this machine");
}

TEST(RecipeResolution, FailuresAndTheDroppedEvidenceWrite) {
  Fixture f;
  auto absent = run_recipe_job(f.input);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code, "qor.recipe.not_found");
  EXPECT_EQ(absent.error().correlation_id, "c-1");
  // An id the store refuses is reported as a store failure, not as an absent recipe.
  f.input.recipe_id = "a.b";
  auto invalid = run_recipe_job(f.input);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, "qor.recipe.store_failed");
  f.input.recipe_id = "r1";
  // A document that is no object: an empty plan under the task's recipe id.
  f.recipe("[1]");
  // The evidence folder is a file: the write fails, the source keeps its id.
  test_support::write_file(f.input.evidence.path(), "x");
  auto empty = run_recipe_job(f.input);
  ASSERT_TRUE(empty.has_value());
  const Value plan = f.plan(**empty);
  EXPECT_EQ(plan["recipeId"], "r1");
  EXPECT_EQ(json::write_compact(plan["target"]), R"({"avatarInstanceId":null,"resolvedSource":null})");
  // The "[1]" document above was stored as revision 1, so this write replaces it.
  ASSERT_TRUE(oc::write_recipe_document(f.input.recipes, "r1", read(one_asset("{}")), 1).has_value());
  auto dropped = run_recipe_job(f.input);
  ASSERT_TRUE(dropped.has_value());
  // The count follows the evidence that was stored: the plan still marks the source as missing,
  // but nothing was written, so the count stays 0.
  EXPECT_EQ((**dropped)["missingCount"], 0);
  EXPECT_EQ(f.plan(**dropped)["target"]["resolvedSource"]["missing"], true);
  // A plan folder that is a file: the plan store's failure.
  f.input.plans = orchestrator::store_folder_at(f.dir / "plans-file");
  // Uses a new name because the runs above have already stored plans under `plans`.
  test_support::write_file(f.input.plans.path(), "x");
  auto unstored = run_recipe_job(f.input);
  ASSERT_FALSE(unstored.has_value());
  EXPECT_EQ(unstored.error().code, "qor.plan.store_failed");
}

}  // namespace
}  // namespace qor::host::recipe_resolution_test

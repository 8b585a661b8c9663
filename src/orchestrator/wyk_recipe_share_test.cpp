// Sharing and importing recipes on a real data folder with the scripted
// production port: origins and what they allow, the share plan's candidates,
// proposals and digest, export with its choices file, and import's identity,
// idempotence and conflict.

#include "orchestrator/wyk_recipe_share.h"

#include <gtest/gtest.h>

#include "orchestrator/recipe/share.h"
#include "orchestrator/wyk_production/fake_port_test_util.h"
#include "orchestrator/wyk_recipe/recipe_digest.h"
#include "orchestrator/wyk_recipe/recipe_test_util.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::orchestrator::wyk_recipe_share_test {
namespace {

using testing::hash_of;
using testing::verdict;
using testing::sample_recipe;
using testing::sample_shared_recipe;

// A verdict is the error code, a space and the message. This text is for a recipe without an
// origin file; kReinspect is for an origin that exists but does not allow sharing.
const std::string kReinspectEstablish =
    "recipe_reinspect_for_share Reinspect the source project and save this Recipe again to establish its referenced "
    "materials.";
const std::string kReinspect =
    "recipe_reinspect_for_share Reinspect the source project and save this Recipe again before sharing.";

// A data folder of its own for each test, with a manual clock and a scripted port. The member
// order matters: data is built from dir and root from data, and dir, declared first, is destroyed
// last.
struct Folder {
  test_support::TempDir dir;
  std::filesystem::path data = dir / "production";
  support::RootName root = support::RootName::named(data);
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  testing::FakeProductionPort port;

  // Saves `recipe` as revision 1 and records its origin from a line whose
  // facts carry `facts`.
  void save_from_line(const ProductionRecipe& recipe, std::string_view facts) {
    // The final 0 states that no document exists yet, so the helper can save a given recipe only
    // once per Folder. A failing ASSERT leaves just this helper, not the test that called it.
    ASSERT_TRUE(write_recipe_document(production_recipe_store(support::RootName::named(data), clock), recipe.recipe_id,
                                      recipe_to_value(recipe), 0));
    ProductionRun line;
    // The hashes cover both spellings, with and without the "sha256:" prefix, and src-a2 repeats
    // the content of src-a, so one material has to match two sources.
    line.sources = {{"src-a", SourceRole::auto_, "Base.unitypackage", "", "sha256:" + hash_of('a'), {}},
                    {"src-b", SourceRole::auto_, "Coat.unitypackage", "", hash_of('b'), {}},
                    {"src-a2", SourceRole::auto_, "Copy.unitypackage", "", hash_of('a'), {}}};
    line.result = support::json::Value::object();
    line.result["facts"] = support::json::parse(facts).value();
    ASSERT_EQ(verdict(record_saved_recipe_origin(root, line, recipe)), "ok");
  }
  // The default id is the one sample_recipe carries.
  std::expected<RecipeSharePlan, AppErrorV1> plan(std::string_view id = "Sample-Recipe") {
    return build_recipe_share_plan(root, port, id);
  }
  // Scripts one answer of the port. A plan that gets past the origin check asks the port once, so
  // tests that care about candidates call this before each plan.
  void find(std::map<std::string, std::vector<std::string>> items) { port.script.find_material_sources.push(items); }
};

// A link at `recipe-origins` to a folder holding a valid origin of the
// recipe: the origin is neither read through it nor written through it.
TEST(RecipeOrigins, ALinkAtTheOriginsFolderIsRefused) {
  Folder f;
  const ProductionRecipe recipe = sample_recipe();
  f.save_from_line(recipe, R"({"usedSourceIds":["src-a"]})");
  // Shows that the origin is valid before the folder is swapped, so the refusal below can only
  // come from the link.
  ASSERT_EQ(verdict(read_recipe_origin_for_share(f.root, recipe)), "ok");
  const std::filesystem::path outside = f.dir / "outside";
  // The real folder moves away and a link takes its name, so following the link would still lead
  // to the same valid origin.
  std::filesystem::rename(f.data / "recipe-origins", outside);
  std::filesystem::create_directory_symlink(outside, f.data / "recipe-origins");
  const auto before = test_support::tree_contents(outside);
  EXPECT_TRUE(verdict(read_recipe_origin_for_share(f.root, recipe)).starts_with("recipe_store_failed ")) << verdict(
      read_recipe_origin_for_share(f.root, recipe));
  // A blank origin differs from the stored one, so a write that went through the link would show
  // up in the comparison of the tree that follows.
  EXPECT_TRUE(verdict(write_recipe_origin(f.root, recipe.recipe_id, RecipeOrigin{})).starts_with("recipe_store_failed "));
  EXPECT_EQ(test_support::tree_contents(outside), before);
}

TEST(RecipeOrigins, SavedFromALineAndWhatTheyAllow) {
  Folder f;
  const ProductionRecipe recipe = sample_recipe();
  // Nothing has been saved yet, so this covers the missing origin and its own message.
  EXPECT_EQ(verdict(read_recipe_origin_for_share(f.root, recipe)), kReinspectEstablish);
  f.save_from_line(recipe, R"({"usedSourceIds":["src-a"]})");
  const auto origin = read_recipe_origin_for_share(f.root, recipe);
  ASSERT_EQ(verdict(origin), "ok");
  // A fixed value, because origins on disk record this digest: if its computation changed, recipes
  // saved earlier would no longer match their origins.
  EXPECT_EQ(origin->recipe_digest, "sha256:4ead06d65d0bf2d9be950a2e8c45192a1d26ac1c41b511b08ab280a3618d276a");
  // Both sources with this content are listed, in the order of the line, although only src-a
  // carries the hash prefix.
  EXPECT_EQ(origin->inputs.at("m-" + hash_of('a')), (std::vector<std::string>{"src-a", "src-a2"}));
  EXPECT_EQ(origin->inputs.at("m-" + hash_of('b')), (std::vector<std::string>{"src-b"}));
  EXPECT_TRUE(origin->references_observed);
  EXPECT_TRUE(origin->received_sources.empty());
  // The recipe changed since: its digest is no longer the origin's.
  ProductionRecipe changed = recipe;
  // The title is part of the digest, so changing it alone is enough to invalidate the origin.
  changed.title = "Other";
  EXPECT_EQ(verdict(read_recipe_origin_for_share(f.root, changed)), kReinspect);
  // Facts without a list of used sources cannot vouch for the references.
  Folder g;
  // Here usedSourceIds is a string instead of an array: the origin is written, but its references
  // do not count as observed.
  g.save_from_line(recipe, R"({"usedSourceIds":"src-a"})");
  EXPECT_EQ(verdict(read_recipe_origin_for_share(g.root, recipe)), kReinspect);
  // The plan stops at the origin check, so the port needs no scripted answer.
  EXPECT_EQ(verdict(g.plan()), kReinspect);
  // A damaged origin is a store failure.
  test_support::write_file(recipe_origin_path(g.data, recipe.recipe_id), "{");
  EXPECT_TRUE(verdict(read_recipe_origin_for_share(g.root, recipe)).starts_with("recipe_store_failed "));
}

TEST(RecipeSharePlan, CandidatesProposalsAndDigest) {
  Folder f;
  // An empty list is enough: the origin asks whether used sources were listed, not how many.
  f.save_from_line(sample_recipe(), R"({"usedSourceIds":[]})");
  const std::string a = "m-" + hash_of('a');
  const std::string b = "m-" + hash_of('b');
  // For a the leading zero, the letters and the empty text are dropped and the repeated "100" is
  // merged, which leaves two candidates and no proposal. For b the single candidate "7" is
  // proposed.
  f.find({{a, {"99", "100", "100", "0123", "x1", ""}}, {b, {"7"}}});
  const auto plan = f.plan();
  ASSERT_EQ(verdict(plan), "ok");
  EXPECT_EQ(f.port.calls().back().materials, sample_recipe().materials);
  EXPECT_EQ(plan->recipe_id, "Sample-Recipe");
  EXPECT_EQ(plan->revision, 1u);
  EXPECT_EQ(plan->title, "Winter look");
  EXPECT_EQ(plan->materials, (std::vector<RecipeShareMaterial>{{a, "Base.unitypackage", {"100", "99"}, std::nullopt},
                                                               {b, "Coat.unitypackage", {"7"}, "7"}}));
  // 64 hex digits without the prefix, the form export_shared_recipe compares with the reviewed
  // digest.
  EXPECT_EQ(plan->plan_digest.size(), 64u);
  EXPECT_FALSE(plan->plan_digest.starts_with("sha256"));
  // Same answers, same digest; a new library item changes it.
  f.find({{a, {"100", "99"}}, {b, {"7"}}});
  // The first answer had another order, a duplicate and unusable entries; after filtering and
  // sorting both give {"100", "99"}, so the digest stays the same.
  EXPECT_EQ(f.plan()->plan_digest, plan->plan_digest);
  // The new candidate "5" leaves a without a proposal as before, so the digest changes through the
  // candidates alone.
  f.find({{a, {"100", "99", "5"}}, {b, {"7"}}});
  EXPECT_NE(f.plan()->plan_digest, plan->plan_digest);
  // A saved choice (by content hash) wins over the only candidate, even when
  // it is not a candidate.
  test_support::write_file(f.data / "recipe-source-choices.json", "{\"" + hash_of('b') + "\": \"42\"}");
  // The answer leaves out a, which must give an empty candidate list and not an error.
  f.find({{b, {"7"}}});
  const auto chosen = f.plan();
  EXPECT_EQ(chosen->materials[0].candidates, std::vector<std::string>{});
  EXPECT_EQ(chosen->materials[1].selected_product_id, "42");
  // The port's error is returned unchanged.
  f.port.script.find_material_sources.push(std::unexpected(production_error("library_failed", "boom")));
  EXPECT_EQ(verdict(f.plan()), "library_failed boom");
  // An unknown id fails while the recipe is loaded, before origin, port or choices are consulted.
  EXPECT_EQ(verdict(f.plan("Missing")), "recipe_missing The saved Recipe is no longer available.");
}

TEST(RecipeSharePlan, SavedChoicesNeedRepair) {
  const std::string repair = "recipe_source_choices_invalid Saved source choices need repair.";
  // In turn: uppercase hash, leading zero, 21 digits, short key, wrong JSON shape, and 20 digits
  // as the longest accepted number. Twenty nines exceed the range of 64 bits, so the limit is on
  // the digits, not on a numeric value.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"" + std::string(64, 'A') + "\": \"1\"}", repair},
      {"{\"" + hash_of('a') + "\": \"0123\"}", repair},
      {"{\"" + hash_of('a') + "\": \"" + std::string(21, '1') + "\"}", repair},
      {"{\"abc\": \"1\"}", repair},
      {"[]", "recipe_store_failed"},
      {"{\"" + hash_of('a') + "\": \"" + std::string(20, '9') + "\"}", "ok"},
  };
  for (const auto& [text, expected] : cases) {
    Folder f;
    f.save_from_line(sample_recipe(), R"({"usedSourceIds":[]})");
    test_support::write_file(f.data / "recipe-source-choices.json", text);
    const std::string got = verdict(load_source_choices(f.root));
    // Compares only as many characters as expected has: the repair cases give the full message,
    // while the store failure ends in the JSON error's own text.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << text;
    if (expected == repair) {
      EXPECT_EQ(verdict(f.plan()), repair) << text;
      // The reviewed digest plays no part here, since rebuilding the plan already fails on the
      // choices file.
      EXPECT_EQ(verdict(export_shared_recipe(f.root, f.port, "Sample-Recipe", "", {})), repair) << text;
    }
  }
}

TEST(RecipeShareExport, ChecksChoicesWritesTheShareAndRemembersChoices) {
  Folder f;
  f.save_from_line(sample_recipe(), R"({"usedSourceIds":[]})");
  const std::string a = "m-" + hash_of('a');
  const std::string b = "m-" + hash_of('b');
  // A fallback instead of a single answer, because each export below rebuilds the plan and asks
  // the port again. It leaves a without candidates and gives b the proposal "7".
  f.port.script.find_material_sources.set_fallback(std::map<std::string, std::vector<std::string>>{{b, {"7"}}});
  const std::string digest = f.plan()->plan_digest;
  auto share = [&](std::map<std::string, std::string> choices, std::string_view reviewed) {
    return export_shared_recipe(f.root, f.port, "Sample-Recipe", reviewed, choices);
  };
  // The choice itself is valid, so only the digest can be the reason for the refusal.
  EXPECT_EQ(verdict(share({{a, "1"}}, std::string(64, '0'))),
            "recipe_share_stale The Recipe or its sources changed. Review the source list again.");
  const std::string invalid =
      "recipe_sources_invalid Source choices must name only this Recipe's materials and valid BOOTH items.";
  // The entry for a is fine, yet the one unknown material id refuses the whole map.
  EXPECT_EQ(verdict(share({{a, "1"}, {"m-" + hash_of('c'), "2"}}, digest)), invalid);
  EXPECT_EQ(verdict(share({{a, "01"}}, digest)), invalid);
  // Without choices b is covered by its proposal and a by nothing, so the message names the
  // package of a.
  EXPECT_EQ(verdict(share({}, digest)),
            "recipe_source_missing Choose a BOOTH source for Base.unitypackage before sharing.");
  // None of the refused exports above may leave a choices file behind.
  EXPECT_FALSE(std::filesystem::exists(f.data / "recipe-source-choices.json"));

  const auto exported = share({{a, "123"}}, digest);
  ASSERT_EQ(verdict(exported), "ok");
  // The source of a comes from the caller's choice, that of b from the plan's proposal.
  const SharedRecipe expected{"0.4", sample_recipe(), {{a, "123"}, {b, "7"}}};
  EXPECT_EQ(exported->document, expected);
  EXPECT_EQ(exported->share_code, encode_recipe_share_text(expected).value());
  EXPECT_EQ(exported->file_text, serialize_pretty_shared_recipe(expected));
  // Only the given choice is remembered, by content hash; it then changes the plan.
  EXPECT_EQ(test_support::read_file(f.data / "recipe-source-choices.json"),
            "{\n  \"" + hash_of('a') + "\": \"123\"\n}");
  // The candidates for a are still empty; the proposal now comes from the remembered choice. That
  // alters the plan, so the digest reviewed before this export is out of date.
  EXPECT_EQ(f.plan()->materials[0].selected_product_id, "123");
  EXPECT_NE(f.plan()->plan_digest, digest);
}

TEST(RecipeShareExport, SixtyFourChoicesAtMost) {
  Folder f;
  SharedRecipe shared = sample_shared_recipe();
  std::map<std::string, std::string> choices;
  shared.recipe.materials.clear();
  shared.sources.clear();
  for (int i = 0; i < 64; ++i) {
    // 64 hex digits and the terminating zero. For i = 0 this is 63 zeros and a 1, a well-formed
    // lowercase hash, and each i gives a different one.
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i + 1);
    const std::string id = std::string("m-") + hex;
    shared.recipe.materials.push_back({id, "P" + std::to_string(i) + ".unitypackage", hex});
    shared.sources[id] = std::to_string(i + 1);
    // One more item number than needed per material: the received sources alone would do, so these
    // choices override the proposals.
    choices[id] = "9";
  }
  // Avatar and outfit still name materials of the cleared list, so they are pointed at new ones
  // before the recipe is encoded.
  shared.recipe.avatar.material_id = shared.recipe.materials[0].id;
  shared.recipe.outfits[0].material_id = shared.recipe.materials[1].id;
  const auto stored = import_recipe(f.root, f.clock, encode_recipe_share_text(shared).value());
  ASSERT_EQ(verdict(stored), "ok");
  // The id is derived from the content, so it is read from the stored document instead of being
  // written down here.
  const std::string id = (*stored).recipe["recipeId"];
  const std::string digest = f.plan(id)->plan_digest;
  // Exactly 64 choices are still accepted.
  EXPECT_EQ(verdict(export_shared_recipe(f.root, f.port, id, digest, choices)), "ok");
  choices["m-" + hash_of('f')] = "9";
  // The plan is built again for its digest: the export above saved its choices, which changed the
  // proposals, and the old digest would end in recipe_share_stale before the size is checked.
  EXPECT_EQ(verdict(export_shared_recipe(f.root, f.port, id, f.plan(id)->plan_digest, choices)),
            "recipe_sources_invalid Source choices must name only this Recipe's materials and valid BOOTH items.");
}

TEST(RecipeImport, StoresUnderItsContentIdOnceAndCanBeSharedAgain) {
  Folder f;
  const SharedRecipe shared = sample_shared_recipe();
  const std::string text = encode_recipe_share_text(shared).value();
  // A fixed id, because importing the same payload later finds the earlier document only if the
  // digest keeps giving this value.
  const std::string id = "shared-04bb9f393d1dbc83aa5c8b5bc1c67d1b37a83398b9db00964a17c3836ec80494";
  // The line breaks around the text stand for a careless paste and must not change the result.
  const auto first = import_recipe(f.root, f.clock, "\n" + text + "\n");
  ASSERT_EQ(verdict(first), "ok");
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->recipe["recipeId"], id);
  const std::string document_file = test_support::read_file(f.data / "recipes-v04" / (id + ".json"));
  const std::string origin_file = test_support::read_file(recipe_origin_path(f.data, id));
  // Again, and as file text: the same document, no file touched.
  f.clock->advance(std::chrono::hours(1));
  // Share text and file text decode to the same payload and so lead to the same id. With the clock
  // an hour ahead, a document written again would not keep its old time stamp.
  for (const std::string& again : {text, serialize_pretty_shared_recipe(shared)}) {
    const auto second = import_recipe(f.root, f.clock, again);
    ASSERT_EQ(verdict(second), "ok");
    EXPECT_EQ(*second, *first);
  }
  EXPECT_EQ(test_support::read_file(f.data / "recipes-v04" / (id + ".json")), document_file);
  EXPECT_EQ(test_support::read_file(recipe_origin_path(f.data, id)), origin_file);
  // The origin holds the received sources, so the plan proposes them at once.
  const auto origin = read_recipe_origin_for_share(f.root, recipe_from_value(first->recipe).value());
  ASSERT_EQ(verdict(origin), "ok");
  // No line was observed on import; reading the origin succeeds because of the received sources
  // alone.
  EXPECT_FALSE(origin->references_observed);
  EXPECT_EQ(origin->received_sources, shared.sources);
  const auto plan = f.plan(id);
  ASSERT_EQ(verdict(plan), "ok");
  EXPECT_EQ(plan->materials[0].selected_product_id, "123");
  EXPECT_EQ(plan->materials[1].selected_product_id, "456");

  // Another content under the same recipe id is another import, not a conflict.
  SharedRecipe revised = shared;
  // The new title changes the payload digest and with it the derived id, so both imports exist
  // side by side.
  revised.recipe.title = "Revised";
  const auto other = import_recipe(f.root, f.clock, encode_recipe_share_text(revised).value());
  ASSERT_EQ(verdict(other), "ok");
  EXPECT_NE(other->recipe["recipeId"], id);
  // A changed document under the import's id is a conflict.
  ProductionRecipe tampered = recipe_from_value(first->recipe).value();
  tampered.title = "Tampered";
  // The 1 names the revision being replaced, so this stands for a regular edit of the imported
  // document under the same id.
  ASSERT_TRUE(write_recipe_document(production_recipe_store(support::RootName::named(f.data), f.clock), id, recipe_to_value(tampered), 1));
  EXPECT_EQ(verdict(import_recipe(f.root, f.clock, text)),
            "recipe_import_conflict An existing imported Recipe has changed. Keep it and import a revised declaration.");
  // The origin is written first: a failed document write leaves it behind.
  Folder g;
  // A plain file where the store folder belongs: looking up the document still finds none, the
  // origin is written, and only the document write fails.
  test_support::write_file(g.data / "recipes-v04", "not a folder");
  EXPECT_TRUE(verdict(import_recipe(g.root, g.clock, text)).starts_with("recipe_store_failed recipe store io: "));
  EXPECT_TRUE(std::filesystem::is_regular_file(recipe_origin_path(g.data, id)));
  // Share-text errors come through unchanged.
  EXPECT_EQ(verdict(import_recipe(f.root, f.clock, "qorr0.4.A")),
            "recipe_share_invalid The Recipe text is damaged or unsupported.");
}

}  // namespace
}  // namespace qor::orchestrator::wyk_recipe_share_test

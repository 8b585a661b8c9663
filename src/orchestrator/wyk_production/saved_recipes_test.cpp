/*
 * Exercises saving, listing, loading and preparing against a LineFixture, whose fake port scripts
 * the answers about project, editor and materials while documents are written to the fixture's
 * data folder. Lines start from assembled_line, are altered by the test and then stored; recipes
 * for the load and prepare tests go straight into the store through store_recipe, which skips the
 * checks of a real save and so can plant bad documents. The refusal tests build a new fixture for
 * each case, so files of one case cannot affect the next. The last test leaves the store aside and
 * drives the share text codec.
 */
#include "orchestrator/wyk_production/saved_recipes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/recipe/share.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_recipe/recipe_test_util.h"
#include "orchestrator/wyk_recipe_share.h"
#include "support/ids.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::saved_recipes_test {
namespace {

namespace fs = std::filesystem;
using testing::has_production_error;
using testing::hash_of;
using testing::LineFixture;
using testing::verdict;

// A prepared line the recipe builder accepts: avatar from a, the coat of b,
// the package versions observed, the project unchanged.
ProductionRun assembled_line(const LineFixture& f, std::string_view run_id) {
  ProductionRun line = f.prepared_line(run_id);
  line.phase = "succeeded";
  // Must equal the text the fake port reports by default; otherwise each save would be refused as
  // a changed project.
  line.project_fingerprint = "project-fp";
  line.result = support::json::parse(R"({
    "facts": {
      "observedSelection": {"avatarPrefab": "Assets/A/Avatar.prefab", "outfits": [
        {"sourceId": "b", "prefabPath": "Assets/B/Coat.prefab", "mode": "merge_armature",
         "bone": "", "toggleName": "Coat", "active": true}]},
      "usedSourceIds": ["a", "b"]
    },
    "packageVersions": {"com.vrchat.avatars": "3.7.0", "nadena.dev.modular-avatar": "1.10.3"}
  })").value();
  return line;
}

// ASSERT_TRUE returns only from this helper, so after a failed save the calling test runs on with
// the failure recorded.
void store_line(LineFixture& f, const ProductionRun& line) { ASSERT_TRUE(save_line(*f.service, line).has_value()); }

// Writes `recipe` as a new document of the recipe store under `id`.
void store_recipe(const LineFixture& f, std::string_view id, const support::json::Value& recipe) {
  // Revision 0 requires a new id. The recipe's own id is not compared with `id`, which lets
  // LoadFailures store the sample under another name.
  ASSERT_TRUE(write_recipe_document(production_recipe_store(support::RootName::named(f.data), f.clock), id, recipe, 0).has_value());
}

TEST(SavedRecipes, SaveListAndLoadRoundTrip) {
  LineFixture f;
  ProductionRun line = assembled_line(f, "line-1");
  // Set before store_line, because save_line_recipe receives only the run id and reads the line
  // back from the store.
  line.sdk_fixes_applied = {"fix_a"};
  line.applied_fits = {{"b", "fit-1", "Coat fit", {}}, {"gone", "fit-2", "Lost", {}}};
  store_line(f, line);

  auto saved = save_line_recipe(*f.service, "line-1", "Winter-1", "Winter look");
  ASSERT_TRUE(saved.has_value()) << testing::verdict_of(saved.error());
  EXPECT_EQ(saved->revision, 1u);
  auto recipe = recipe_from_value(saved->recipe).value();
  EXPECT_EQ(recipe.recipe_id, "Winter-1");
  ASSERT_TRUE(recipe.adjustments.has_value());
  EXPECT_EQ(recipe.adjustments->sdk_fixes, std::vector<std::string>{"fix_a"});
  // The fit of a source the line no longer holds is left out.
  ASSERT_EQ(recipe.adjustments->fits.size(), 1u);
  // The fit was recorded for source "b"; in the recipe it is named by that source's hash, 64 times
  // 'b' in the fixture.
  EXPECT_EQ(recipe.adjustments->fits[0].material_id, "m-" + std::string(64, 'b'));
  EXPECT_TRUE(fs::exists(recipe_origin_path(f.data, "Winter-1")));

  auto listed = list_saved_recipes(*f.service).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].recipe_id, "Winter-1");
  EXPECT_EQ(listed[0].revision, 1u);

  auto loaded = load_saved_recipe(*f.service, "Winter-1");
  ASSERT_TRUE(loaded.has_value());
  // Compares whole documents, so loading must give back what saving returned, revision included.
  EXPECT_EQ(*loaded, *saved);

  // The line itself could still be saved; the id alone causes the refusal, and a different title
  // does not help.
  EXPECT_TRUE(has_production_error(save_line_recipe(*f.service, "line-1", "Winter-1", "Again").error(),
                                   "recipe_exists", "Save a revised Recipe under a new identity."));
}

TEST(SavedRecipes, LineWithoutAdjustmentsSavesNone) {
  LineFixture f;
  store_line(f, assembled_line(f, "line-1"));
  auto saved = save_line_recipe(*f.service, "line-1", "Plain-1", "Plain").value();
  // No SDK fix, fit or lighting is recorded on this line, so the recipe must hold no adjustments
  // at all, not an empty set.
  EXPECT_EQ(recipe_from_value(saved.recipe).value().adjustments, std::nullopt);
}

TEST(SavedRecipes, SaveRefusals) {
  constexpr std::string_view kInspect = "Reinspect current project changes before saving a Recipe.";
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas capture nothing. It receives both line and port
    // because a case may spoil either the stored line or the project as it is now.
    void (*change)(ProductionRun&, testing::FakeProductionPort&);
    std::string code;
    std::string detail;
  };
  // Each case changes one thing in a line that could otherwise be saved, so the refusal can be
  // traced to that change. For the changed project the line keeps "project-fp" while the port
  // answers "other".
  const std::vector<Case> cases = {
      {"a failed line", [](ProductionRun& l, testing::FakeProductionPort&) { l.phase = "failed"; }, "inspect_required",
       std::string(kInspect)},
      {"a preparing line", [](ProductionRun& l, testing::FakeProductionPort&) { l.phase = "preparing"; },
       "inspect_required", std::string(kInspect)},
      {"a changed project",
       [](ProductionRun&, testing::FakeProductionPort& p) { p.script.project_fingerprint.set_fallback("other"); },
       "inspect_required", std::string(kInspect)},
      {"a manual face-tracking patch",
       [](ProductionRun& l, testing::FakeProductionPort&) {
         // The phase stays "succeeded" and the fingerprint still matches, so the refusal can come
         // only from this fact.
         l.result["facts"]["faceTracking"] = support::json::parse(R"({"manualReplayRequired": true})").value();
       },
       "face_tracking_manual_replay", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f;
    ProductionRun line = assembled_line(f, "line-1");
    // Has to come before store_line, since the save sees only what was stored.
    c.change(line, *f.port);
    store_line(f, line);
    auto saved = save_line_recipe(*f.service, "line-1", "R-1", "T");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, "qor.wyk_production." + c.code);
    // An empty detail means that only the error code is compared for that case.
    if (!c.detail.empty()) {
      EXPECT_TRUE(has_production_error(saved.error(), c.code, c.detail));
    }
    // A refused save must leave no document; the file name is the recipe id plus ".json".
    EXPECT_FALSE(fs::exists(f.data / "recipes-v04" / "R-1.json"));
  }
}

TEST(SavedRecipes, OlderFingerprintTextIsBroughtUpToDate) {
  LineFixture f;
  ProductionRun line = assembled_line(f, "line-1");
  // Differs from the port's answer only by the "sha256:" prefix, which counts as the same project.
  line.project_fingerprint = "sha256:project-fp";
  store_line(f, line);
  ASSERT_TRUE(save_line_recipe(*f.service, "line-1", "R-1", "T").has_value());
  // Loaded afresh to show that the new text reached the line file and not just the copy held
  // during the save.
  EXPECT_EQ(load_line(*f.service, "line-1").value().project_fingerprint, "project-fp");
}

TEST(SavedRecipes, LoadFailures) {
  LineFixture f;
  ProductionRecipe other = testing::sample_recipe();
  // A valid recipe under a foreign name: it reads and validates, and fails only at the final
  // comparison of ids.
  store_recipe(f, "Renamed", recipe_to_value(other));
  ProductionRecipe invalid = testing::sample_recipe();
  // Matches the name it is stored under, so the emptied material list is the cause of the failure
  // and not the id.
  invalid.recipe_id = "Invalid";
  invalid.materials.clear();
  store_recipe(f, "Invalid", recipe_to_value(invalid));
  // Well-formed JSON with a number where the id text belongs, so no recipe can be read from it.
  store_recipe(f, "Damaged", support::json::parse(R"({"recipeId": 7})").value());
  fs::create_directories(f.data / "recipes-v04");
  // Written past the store, because store_recipe takes a parsed value and could not produce text
  // that is not JSON.
  test_support::write_file(f.data / "recipes-v04" / "Broken.json", "{ not json");

  EXPECT_EQ(verdict(load_saved_recipe(*f.service, "Absent")), "recipe_missing The saved Recipe is no longer available.");
  EXPECT_EQ(verdict(load_saved_recipe(*f.service, "Renamed")), "recipe_invalid Recipe identity changed.");
  // Only the code is compared here and in the next two checks, as the rest is the text of the
  // validator, reader or store.
  EXPECT_TRUE(verdict(load_saved_recipe(*f.service, "Invalid")).starts_with("recipe_invalid "));
  EXPECT_TRUE(verdict(load_saved_recipe(*f.service, "Damaged")).starts_with("store_failed "));
  EXPECT_TRUE(verdict(load_saved_recipe(*f.service, "Broken")).starts_with("store_failed "));
  // An id that would lead out of the recipe folder is refused as an id, not looked up and reported
  // as missing.
  EXPECT_EQ(verdict(load_saved_recipe(*f.service, "../x")), "store_failed invalid recipe id");
}

// Only the id is filled in, which is the one field prepare_line_from_recipe reads from a resolved
// source.
ProductionSource local_input(std::string id) {
  ProductionSource s;
  s.source_id = std::move(id);
  return s;
}

// The sample recipe stored and its two materials resolvable as src-a, src-b.
void stage_sample(LineFixture& f) {
  store_recipe(f, "Sample-Recipe", recipe_to_value(testing::sample_recipe()));
  f.port->script.list_local_inputs.set_fallback(std::vector{local_input("src-a"), local_input("src-b")});
  // The keys are the sample's material ids, "m-" plus the hash; the source ids in the values are
  // what the prepared line will use.
  f.port->script.resolve_recipe_materials.set_fallback(std::map<std::string, ProductionSource>{
      {"m-" + hash_of('a'), local_input("src-a")}, {"m-" + hash_of('b'), local_input("src-b")}});
}

TEST(SavedRecipes, PrepareFromRecipe) {
  LineFixture f;
  stage_sample(f);
  ASSERT_EQ(verdict(prepare_line_from_recipe(*f.service, "line-2", "Sample-Recipe", "/editors/u")), "ok");
  ProductionRun line = load_line(*f.service, "line-2").value();
  const ProductionRecipe recipe = testing::sample_recipe();
  EXPECT_EQ(line.phase, "preparing");
  // The roles come from how the recipe refers to its materials, and the order is that of the
  // recipe's material list.
  EXPECT_EQ(line.choices, (std::vector<SourceChoice>{{"src-a", SourceRole::avatar}, {"src-b", SourceRole::outfit}}));
  EXPECT_EQ(line.recipe_id, "Sample-Recipe");
  EXPECT_EQ(line.package_pins, recipe.packages);
  EXPECT_EQ(line.recipe_source_hashes,
            (std::map<std::string, std::string>{{"src-a", hash_of('a')}, {"src-b", hash_of('b')}}));
  EXPECT_EQ(line.recipe_adjustments, recipe.adjustments);
  ASSERT_TRUE(line.selection.has_value());
  EXPECT_EQ(line.selection->avatar_prefab, "Assets/Base/Base.prefab");
  ASSERT_EQ(line.selection->outfits.size(), 1u);
  // The recipe names this outfit by material id; the line's selection must name the local source
  // that was resolved for it.
  EXPECT_EQ(line.selection->outfits[0].source_id, "src-b");
}

TEST(SavedRecipes, PrepareRefusals) {
  {
    LineFixture f;
    stage_sample(f);
    // The recipe asks for 2022.3.22f1, so an editor reporting 2023.1.0f1 is refused although its
    // path is the one requested.
    f.port->script.verify_editor.push(testing::FakeResult<ProductionEditor>(ProductionEditor{"/editors/u", "2023.1.0f1"}));
    EXPECT_EQ(verdict(prepare_line_from_recipe(*f.service, "line-2", "Sample-Recipe", "/editors/u")),
              "recipe_editor_mismatch This Recipe was made with Unity 2022.3.22f1. Select that exact Editor to "
              "reproduce it.");
    // Shows that the version is compared before a line is created.
    EXPECT_FALSE(fs::exists(f.data / "runs" / "line-2.json"));
  }
  {
    LineFixture f;
    stage_sample(f);
    // Replaces the answer set by stage_sample, leaving the second material without a source. One
    // resolved material out of two is not enough to create a line.
    f.port->script.resolve_recipe_materials.set_fallback(
        std::map<std::string, ProductionSource>{{"m-" + hash_of('a'), local_input("src-a")}});
    EXPECT_EQ(verdict(prepare_line_from_recipe(*f.service, "line-2", "Sample-Recipe", "/editors/u")),
              "recipe_material_missing Supply the missing Recipe materials before preparing a project.");
    EXPECT_FALSE(fs::exists(f.data / "runs" / "line-2.json"));
  }
  {
    LineFixture f;
    stage_sample(f);
    // Takes the run id beforehand. Editor and materials are in order here, so the refusal comes
    // from create_line.
    store_line(f, f.line("line-2"));
    EXPECT_TRUE(verdict(prepare_line_from_recipe(*f.service, "line-2", "Sample-Recipe", "/editors/u"))
                    .starts_with("run_exists "));
  }
  {
    LineFixture f;
    // Nothing was staged, so loading the recipe fails before the editor or the materials are asked
    // about.
    EXPECT_TRUE(verdict(prepare_line_from_recipe(*f.service, "line-2", "Nope", "/editors/u"))
                    .starts_with("recipe_missing "));
  }
}

// The share text of saved recipes at its edges.
TEST(SavedRecipes, ShareTextCases) {
  const std::string kTooLarge = "recipe_share_too_large Recipe exceeds the sharing size limit.";
  const std::string kDamaged = "recipe_share_invalid The Recipe text is damaged or unsupported.";
  const std::string kUnreadable = "recipe_share_invalid The Recipe contains unsupported content or has an invalid format.";
  const std::string kSources = "recipe_share_invalid Every referenced material needs one BOOTH source statement.";
  const SharedRecipe sample = testing::sample_shared_recipe();
  const std::string text = encode_recipe_share_text(sample).value();
  // Drops the prefix "qorr0.4.", which is 8 characters long, and keeps the encoded body.
  const std::string body = text.substr(8);
  const std::string json = support::base64url_decode(body).value_or("");

  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The first two cases pad a valid text with spaces up to the size limit and one byte past it:
  // surrounding white space is ignored in decoding but counts towards the size. Inside the body a
  // line break is damage, as is a trailing "=". The prefix is matched with its case, and the bare
  // JSON is accepted without it.
  const std::vector<Case> cases = {
      {"349,557 bytes judged by the body", text + std::string(349557 - text.size(), ' '), "ok"},
      {"349,558 bytes of mostly white space", text + std::string(349558 - text.size(), ' '), kTooLarge},
      {"spaces and line breaks around", " \r\n\t" + text + "\n ", "ok"},
      {"a line break inside the body", text.substr(0, 20) + "\n" + text.substr(20), kDamaged},
      {"padding", text + "=", kDamaged},
      {"the prefix in other case", "QORR0.4." + body, kUnreadable},
      {"plain JSON", json, "ok"},
      {"the prefix alone", "qorr0.4.", kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(decode_recipe_share_text(c.text)), c.expected);
  }

  struct SourceCase {
    std::string name;
    void (*change)(SharedRecipe&);
    std::string expected;
  };
  // A source statement is a decimal number of up to 20 digits without a leading zero. Twenty nines
  // pass although they exceed a 64-bit integer, so the value has to be handled as text. An entry
  // for an id that no material has is refused too, and a wrong format version gives the same
  // message.
  const std::vector<SourceCase> source_cases = {
      {"0123", [](SharedRecipe& s) { s.sources.begin()->second = "0123"; }, kSources},
      {"empty", [](SharedRecipe& s) { s.sources.begin()->second = ""; }, kSources},
      {"21 digits", [](SharedRecipe& s) { s.sources.begin()->second = std::string(21, '9'); }, kSources},
      {"booth: prefix", [](SharedRecipe& s) { s.sources.begin()->second = "booth:123"; }, kSources},
      {"20 digits", [](SharedRecipe& s) { s.sources.begin()->second = std::string(20, '9'); }, "ok"},
      {"an extra entry", [](SharedRecipe& s) { s.sources["m-extra"] = "5"; }, kSources},
      {"format 0.5", [](SharedRecipe& s) { s.format_version = "0.5"; }, kSources},
  };
  for (const SourceCase& c : source_cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so changes do not add up.
    SharedRecipe shared = sample;
    c.change(shared);
    EXPECT_EQ(verdict(check_shared_recipe(shared)), c.expected);
    // Encoding must refuse with the same error as the check, so none of these bad records turns
    // into share text.
    EXPECT_EQ(verdict(encode_recipe_share_text(shared)), c.expected == "ok" ? "ok" : c.expected);
  }

  // Bodies of exactly 262,144 bytes pass both ways; one more byte does not.
  SharedRecipe full = sample;
  testing::pad_shared_recipe(full, 262144);
  auto full_text = encode_recipe_share_text(full);
  ASSERT_TRUE(full_text.has_value());
  // Decodes the largest accepted body and compares the whole value, so nothing may be cut off at
  // the limit.
  EXPECT_EQ(decode_recipe_share_text(*full_text).value(), full);
  SharedRecipe over = sample;
  // Pads a new copy to one byte over the limit; encoding then gives the same error that decoding
  // gives for an overlong text.
  testing::pad_shared_recipe(over, 262145);
  EXPECT_EQ(verdict(encode_recipe_share_text(over)), kTooLarge);
}

}  // namespace
}  // namespace qor::orchestrator::saved_recipes_test

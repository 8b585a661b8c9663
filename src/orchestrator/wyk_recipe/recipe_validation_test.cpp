// Recipe validation by its table of edge cases, one row per case, each a
// change to a valid sample recipe and the sentence it must fail with (or
// none); then the material check and the selection it builds.

#include "orchestrator/wyk_recipe/recipe_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_recipe/recipe_test_util.h"

namespace qor::orchestrator::recipe_validation_test {
namespace {

using testing::hash_of;
using testing::sample_recipe;

// Expects the detail to be there as a string: at() throws when the key is absent and std::get
// throws when it holds another type. verdict_of, by contrast, turns both cases into an empty
// detail.
std::string detail_of(const AppErrorV1& error) {
  return std::get<std::string>(error.params->at("detail"));
}

// Repeats a whole piece, which std::string's fill constructor cannot do for multi-byte characters:
// "\xc3\xa9" is one character in two bytes, so 41 repeats give 41 characters and 82 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The id and hash come from the same digit, so the entry is valid by itself and a row that uses it
// fails only for the reason it names.
RecipeMaterial material(char digit, std::string name = "Extra.unitypackage") {
  return {"m-" + hash_of(digit), std::move(name), hash_of(digit)};
}

// Rows follow the order in which validate_recipe runs its checks. Since only the first failure is
// reported, a row must leave all earlier sections valid, or it would get an earlier sentence than
// the one it expects. When adding a row, place it with its section and change as little of the
// sample as possible.
TEST(RecipeValidation, EdgeCasesInCheckOrder) {
  using Change = std::function<void(ProductionRecipe&)>;
  // `change` edits a fresh sample in place, and `edge_case` is printed when the row fails, so it
  // should identify the row by itself.
  struct Row {
    const char* edge_case;
    Change change;
    std::string_view sentence;  // empty: the recipe stays valid
  };
  // Default-constructed and therefore empty, which the loop below reads as "stays valid".
  const std::string_view ok;
  // These helpers return references, so a row's assignment reaches the recipe itself. Rows capture
  // them by reference, which holds because the table is used only inside this test.
  auto outfit0 = [](ProductionRecipe& r) -> RecipeOutfit& { return r.outfits[0]; };
  // Dereferences the optional, so it works only while the sample carries adjustments; the row that
  // resets them does not call it.
  auto adjustments = [](ProductionRecipe& r) -> RecipeAdjustments& { return *r.adjustments; };
  // Its empty path is valid as the garment root. Filling a fit with 2,049 objects therefore breaks
  // only the count limit, not the path rule.
  const FitObject object{};
  // Limits are tested from both sides where the unit matters. The longest recipe id is 33 times
  // "a-9" plus "Z", so 99 + 1 = 100 characters. A title of 120 two-byte letters is 240 bytes and
  // passes because characters are counted, while a bone of 41 such letters is 82 bytes and fails
  // its 80-byte limit. The 65 pins are the sample's two plus 63 added ones. The uppercase-hash row
  // rewrites the id to match, so the id comparison cannot be what fails.
  const Row rows[] = {
      {"the sample", [](ProductionRecipe&) {}, ok},
      {"formatVersion 0.40", [](ProductionRecipe& r) { r.format_version = "0.40"; }, RECIPE_HEADER_INVALID},
      {"formatVersion 0.3", [](ProductionRecipe& r) { r.format_version = "0.3"; }, RECIPE_HEADER_INVALID},
      {"recipeId of 100 letters, digits and hyphens",
       [](ProductionRecipe& r) { r.recipe_id = repeat("a-9", 33) + "Z"; }, ok},
      {"recipeId of 101 characters", [](ProductionRecipe& r) { r.recipe_id = std::string(101, 'a'); },
       RECIPE_HEADER_INVALID},
      {"recipeId with an underscore", [](ProductionRecipe& r) { r.recipe_id = "a_b"; }, RECIPE_HEADER_INVALID},
      {"empty recipeId", [](ProductionRecipe& r) { r.recipe_id.clear(); }, RECIPE_HEADER_INVALID},
      {"title of 120 characters", [](ProductionRecipe& r) { r.title = repeat("\xc3\xa9", 120); }, ok},
      {"title of 121 characters", [](ProductionRecipe& r) { r.title = std::string(121, 't'); }, RECIPE_HEADER_INVALID},
      {"title of spaces only", [](ProductionRecipe& r) { r.title = "   "; }, RECIPE_HEADER_INVALID},
      {"title with a tab", [](ProductionRecipe& r) { r.title = "a\tb"; }, RECIPE_HEADER_INVALID},
      {"title with U+0085", [](ProductionRecipe& r) { r.title = "a\xc2\x85" "b"; }, RECIPE_HEADER_INVALID},
      {"editorVersion 2022.3.22f1c1", [](ProductionRecipe& r) { r.editor_version = "2022.3.22f1c1"; }, ok},
      {"editorVersion 2022.3.22f2", [](ProductionRecipe& r) { r.editor_version = "2022.3.22f2"; },
       RECIPE_HEADER_INVALID},
      {"no outfit", [](ProductionRecipe& r) { r.outfits.clear(); }, RECIPE_HEADER_INVALID},
      {"65 materials (a header fault, not a material one)",
       [](ProductionRecipe& r) { r.materials.resize(65, material('c')); }, RECIPE_HEADER_INVALID},
      {"sha256 with an uppercase digit",
       [](ProductionRecipe& r) { r.materials[1].sha256[0] = 'B'; r.materials[1].id = "m-" + r.materials[1].sha256; },
       RECIPE_MATERIALS_INVALID},
      {"id carrying another hash", [](ProductionRecipe& r) { r.materials[1].id = "m-" + hash_of('c'); },
       RECIPE_MATERIALS_INVALID},
      {"two materials with one id", [](ProductionRecipe& r) { r.materials.push_back(r.materials[1]); },
       RECIPE_MATERIALS_INVALID},
      {"packageName ending in .zip", [](ProductionRecipe& r) { r.materials[1].package_name = "Coat.zip"; },
       RECIPE_MATERIALS_INVALID},
      {"packageName ending in .UNITYPACKAGE",
       [](ProductionRecipe& r) { r.materials[1].package_name = "Coat.UNITYPACKAGE"; }, ok},
      {"packageName with a slash", [](ProductionRecipe& r) { r.materials[1].package_name = "a/Coat.unitypackage"; },
       RECIPE_MATERIALS_INVALID},
      {"packageName with a colon", [](ProductionRecipe& r) { r.materials[1].package_name = "a:Coat.unitypackage"; },
       RECIPE_MATERIALS_INVALID},
      {"avatar from no material", [](ProductionRecipe& r) { r.avatar.material_id = "m-" + hash_of('c'); },
       RECIPE_AVATAR_INVALID},
      {"avatar path with a .. segment", [](ProductionRecipe& r) { r.avatar.prefab_path = "Assets/../Base.prefab"; },
       RECIPE_AVATAR_INVALID},
      {"avatar path with two slashes", [](ProductionRecipe& r) { r.avatar.prefab_path = "Assets//Base.prefab"; },
       RECIPE_AVATAR_INVALID},
      {"avatar path ending in .PREFAB", [](ProductionRecipe& r) { r.avatar.prefab_path = "Assets/Base.PREFAB"; },
       RECIPE_AVATAR_INVALID},
      {"avatar path with a backslash", [](ProductionRecipe& r) { r.avatar.prefab_path = "Assets/a\\Base.prefab"; },
       RECIPE_AVATAR_INVALID},
      {"two outfits from one material",
       [&](ProductionRecipe& r) { r.outfits.push_back(outfit0(r)); r.outfits[1].prefab_path = "Assets/Coat/B.prefab"; },
       RECIPE_OUTFITS_INVALID},
      {"attach-to-bone outfit with an empty bone",
       [&](ProductionRecipe& r) { outfit0(r).mode = BindingMode::attach_to_bone; }, RECIPE_OUTFITS_INVALID},
      {"attach-to-bone outfit with a bone",
       [&](ProductionRecipe& r) { outfit0(r).mode = BindingMode::attach_to_bone; outfit0(r).bone = "Hips"; }, ok},
      {"merge-armature outfit with a bone", [&](ProductionRecipe& r) { outfit0(r).bone = "Hips"; }, ok},
      {"bone of 41 two-byte characters (82 bytes)", [&](ProductionRecipe& r) { outfit0(r).bone = repeat("\xc3\xa9", 41); },
       RECIPE_OUTFITS_INVALID},
      {"bone of 40 two-byte characters", [&](ProductionRecipe& r) { outfit0(r).bone = repeat("\xc3\xa9", 40); }, ok},
      {"toggleName of 80 two-byte characters",
       [&](ProductionRecipe& r) { outfit0(r).toggle_name = repeat("\xc3\xa9", 80); }, ok},
      {"toggleName of 81 characters", [&](ProductionRecipe& r) { outfit0(r).toggle_name = std::string(81, 't'); },
       RECIPE_OUTFITS_INVALID},
      {"toggleName with a line feed", [&](ProductionRecipe& r) { outfit0(r).toggle_name = "a\nb"; },
       RECIPE_OUTFITS_INVALID},
      {"outfit path ending in .fbx", [&](ProductionRecipe& r) { outfit0(r).prefab_path = "Assets/Coat.fbx"; },
       RECIPE_OUTFITS_INVALID},
      {"no Modular Avatar pin", [](ProductionRecipe& r) { r.packages.erase("nadena.dev.modular-avatar"); },
       RECIPE_PACKAGES_INVALID},
      {"no avatar SDK pin", [](ProductionRecipe& r) { r.packages.erase("com.vrchat.avatars"); },
       RECIPE_PACKAGES_INVALID},
      {"a version with an underscore", [](ProductionRecipe& r) { r.packages["com.vrchat.avatars"] = "3_7"; },
       RECIPE_PACKAGES_INVALID},
      {"an id without a dot", [](ProductionRecipe& r) { r.packages["tools"] = "1.0"; }, RECIPE_PACKAGES_INVALID},
      {"an uppercase SDK id (ids compare byte for byte)",
       [](ProductionRecipe& r) { r.packages.erase("com.vrchat.avatars"); r.packages["COM.vrchat.avatars"] = "1"; },
       RECIPE_PACKAGES_INVALID},
      {"a version of digits, dots, a plus and letters",
       [](ProductionRecipe& r) { r.packages["com.vrchat.avatars"] = "3.7.0+build.5-beta"; }, ok},
      {"65 pins", [](ProductionRecipe& r) { for (int i = 0; i < 63; ++i) r.packages["p.k" + std::to_string(i)] = "1"; },
       RECIPE_PACKAGES_INVALID},
      {"no adjustments", [](ProductionRecipe& r) { r.adjustments.reset(); }, ok},
      {"512 lighting entries and 16 SDK fixes",
       [&](ProductionRecipe& r) {
         // The sample has one entry, so this adds 511 copies of a valid one and lands exactly on
         // the limit; the next row goes one past it.
         adjustments(r).lighting.resize(512, adjustments(r).lighting[0]);
         // The existing fix stays first and 15 more are added. Repeated names are accepted, as
         // nothing in validation compares the fixes with each other.
         adjustments(r).sdk_fixes.resize(16, "Fix");
       },
       ok},
      {"513 lighting entries", [&](ProductionRecipe& r) { adjustments(r).lighting.resize(513, adjustments(r).lighting[0]); },
       RECIPE_ADJUSTMENTS_TOO_MANY},
      {"17 SDK fixes", [&](ProductionRecipe& r) { adjustments(r).sdk_fixes.resize(17, "Fix"); },
       RECIPE_ADJUSTMENTS_TOO_MANY},
      {"lighting path ending in .MAT",
       [&](ProductionRecipe& r) { adjustments(r).lighting[0].material = "Assets/Coat/Coat.MAT"; }, RECIPE_LIGHTING_INVALID},
      {"lighting path outside Assets/",
       [&](ProductionRecipe& r) { adjustments(r).lighting[0].material = "Packages/Coat.mat"; }, RECIPE_LIGHTING_INVALID},
      {"lighting min 01", [&](ProductionRecipe& r) { adjustments(r).lighting[0].min = "01"; }, RECIPE_LIGHTING_INVALID},
      {"lighting max -0.5e-3", [&](ProductionRecipe& r) { adjustments(r).lighting[0].max = "-0.5e-3"; }, ok},
      {"an empty SDK fix", [&](ProductionRecipe& r) { adjustments(r).sdk_fixes[0].clear(); }, RECIPE_SDK_FIXES_INVALID},
      {"an SDK fix of 601 characters",
       [&](ProductionRecipe& r) { adjustments(r).sdk_fixes[0] = std::string(601, 'f'); }, RECIPE_SDK_FIXES_INVALID},
      {"an SDK fix with a NUL",
       [&](ProductionRecipe& r) { adjustments(r).sdk_fixes[0] = std::string("a\0b", 3); }, RECIPE_SDK_FIXES_INVALID},
      {"a fit with 2,049 objects",
       [&](ProductionRecipe& r) { adjustments(r).fits[0].objects.resize(2049, object); }, RECIPE_FITS_INVALID},
      {"a fit object with an empty path (the root)",
       [&](ProductionRecipe& r) { adjustments(r).fits[0].objects[0].path.clear(); }, ok},
      {"a fit object path with two slashes",
       [&](ProductionRecipe& r) { adjustments(r).fits[0].objects[0].path = "a//b"; }, RECIPE_FITS_INVALID},
      {"a fit object path with . and .. segments",
       [&](ProductionRecipe& r) { adjustments(r).fits[0].objects[0].path = "./../a#2"; }, ok},
      {"a fit of a material the recipe does not list",
       [&](ProductionRecipe& r) { adjustments(r).fits[0].material_id = "m-" + hash_of('f'); }, ok},
      {"a fit material id in uppercase hex",
       [&](ProductionRecipe& r) { adjustments(r).fits[0].material_id = "m-" + std::string(64, 'F'); },
       RECIPE_FITS_INVALID},
      {"65 fits", [&](ProductionRecipe& r) { adjustments(r).fits.resize(65, adjustments(r).fits[0]); },
       RECIPE_FITS_INVALID},
  };
  for (const Row& row : rows) {
    // A new sample for each row keeps one row's change from leaking into the next.
    ProductionRecipe recipe = sample_recipe();
    row.change(recipe);
    // Mirrors the form verdict_of produces: the short code, one space, then the detail. Comparing
    // the whole text also catches a recipe that fails for a reason other than the expected one.
    const std::string expected = row.sentence.empty() ? "ok" : "recipe_invalid " + std::string(row.sentence);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every row that broke.
    EXPECT_EQ(testing::verdict(validate_recipe(recipe)), expected) << row.edge_case;
  }
}

TEST(RecipeValidation, ErrorIsTheProductionErrorWithOnlyTheDetail) {
  ProductionRecipe recipe = sample_recipe();
  // An empty outfit list fails the header check, which guarantees that there is an error to read
  // on the next line.
  recipe.outfits.clear();
  // Stored by value, because the result that validate_recipe returns is a temporary and is gone
  // after this statement.
  const AppErrorV1 error = validate_recipe(recipe).error();
  EXPECT_EQ(error.category, ErrorCategory::validation);
  EXPECT_EQ(error.message_key, "errors.wykProduction.failed");
  // One entry means that nothing is attached besides the detail, so callers get the failing
  // sentence and no other parameter.
  EXPECT_EQ(error.params->size(), 1u);
}

TEST(RecipeValidation, MaterialCheckBuildsTheSelection) {
  ProductionRecipe recipe = sample_recipe();
  // Three spaces pass validation, since a toggle name is checked only for length and control
  // characters. The selection must still come out with an empty name.
  recipe.outfits[0].toggle_name = "   ";
  // Covers both of the sample's materials. The avatar's source has to be present even though the
  // selection carries only the avatar's prefab path and never "src-base".
  const std::map<std::string, std::string> resolved = {{"m-" + hash_of('a'), "src-base"},
                                                       {"m-" + hash_of('b'), "src-coat"}};
  const auto selection = check_recipe_materials(recipe, resolved);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(selection.has_value());
  // Compares the whole selection, so the outfit's source, path, mode, bone and active flag are
  // checked together with the emptied toggle name.
  EXPECT_EQ(*selection, (AssemblySelection{"Assets/Base/Base.prefab",
                                           {{"src-coat", "Assets/Coat/Coat.prefab", BindingMode::merge_armature, "",
                                             "", true}}}));

  // Only the avatar's material is left out. The outfit's is resolved, so this shows that the check
  // covers all listed materials and not just those the outfits use.
  const auto missing = check_recipe_materials(recipe, {{"m-" + hash_of('b'), "src-coat"}});
  EXPECT_EQ(missing.error().code, "qor.wyk_production.recipe_material_missing");
  EXPECT_EQ(detail_of(missing.error()), "Supply the missing Recipe materials before preparing a project.");
  // With nothing resolved the outcome is the same code, returned at the first material.
  EXPECT_EQ(check_recipe_materials(recipe, {}).error().code, "qor.wyk_production.recipe_material_missing");
  // Validation comes first.
  recipe.format_version = "0.3";
  // `resolved` is complete here, so the version is the only thing that can fail, and the header
  // sentence shows that the validation error is passed on unchanged.
  EXPECT_EQ(detail_of(check_recipe_materials(recipe, resolved).error()), RECIPE_HEADER_INVALID);
}

}  // namespace
}  // namespace qor::orchestrator::recipe_validation_test

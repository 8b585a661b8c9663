// A recipe made from an assembled line: material choice and merging, the
// observed avatar and outfits, and the failures in their order.

#include "orchestrator/wyk_recipe/recipe_from_line.h"

#include <gtest/gtest.h>

#include <functional>

#include "orchestrator/wyk_recipe/recipe_test_util.h"
#include "support/json/json.h"

namespace qor::orchestrator::recipe_from_line_test {
namespace {

using support::json::Value;
using testing::hash_of;
using testing::verdict;

// Sets the fields that the tests vary and gives the others fixed values.
PreparedSource source(std::string id, std::string name, std::string sha256) {
  return {std::move(id), SourceRole::auto_, std::move(name), "Item", std::move(sha256), {}};
}

PrefabCandidate prefab(std::string source_id, std::string path, bool is_avatar) {
  return {std::move(source_id), std::move(path), "Name", is_avatar, true, false, false, {}, std::nullopt};
}

// A line with an avatar (src-base), an outfit (src-coat), an unused extra
// source and a copy of the avatar's package under another name.
ProductionRun assembled_line() {
  ProductionRun line;
  line.run_id = "line-1";
  line.editor = {"/opt/unity", "2022.3.22f1"};
  // The hashes are stored both with and without the "sha256:" prefix, and the names use both "/"
  // and "\", so the plain build already covers both forms. The first and last sources share a hash
  // and differ in id and name.
  line.sources = {source("src-base", "Packs/Base.unitypackage", "sha256:" + hash_of('a')),
                  source("src-coat", "Wear\\Coat.unitypackage", hash_of('b')),
                  source("src-extra", "Extra.unitypackage", hash_of('c')),
                  source("src-copy", "Base copy.unitypackage", hash_of('a'))};
  line.prefabs = {prefab("src-base", "Assets/Base/Base.prefab", true),
                  prefab("src-coat", "Assets/Coat/Coat.prefab", false)};
  // `usedSourceIds` names only the avatar's source. The coat can therefore reach the materials
  // only through the observed outfit, and the extra source not at all.
  line.result = support::json::parse(R"({
    "facts": {
      "observedSelection": {"avatarPrefab": "Assets/Base/Base.prefab", "outfits": [
        {"sourceId": "src-coat", "prefabPath": "Assets/Coat/Coat.prefab", "mode": "merge_armature",
         "bone": "", "toggleName": "Coat", "active": true}]},
      "usedSourceIds": ["src-base"]
    },
    "packageVersions": {"nadena.dev.modular-avatar": "1.10.3", "com.vrchat.avatars": "3.7.0"}
  })").value();
  return line;
}

std::expected<ProductionRecipe, AppErrorV1> build(const ProductionRun& line) {
  // The title has spaces at both ends to show that they are trimmed. The adjustments are present
  // but empty, which is not the same as none.
  return build_recipe_from_line(line, "Saved-1", "  Winter look  ", RecipeAdjustments{});
}

std::vector<std::string> material_names(const ProductionRecipe& recipe) {
  std::vector<std::string> names;
  // Shortens an id to "m-" and the first digit of its hash, so the material with hash_of('a')
  // reads "m-a Base.unitypackage". This shows order, merging and naming in one comparison.
  for (const RecipeMaterial& m : recipe.materials) names.push_back(m.id.substr(0, 3) + " " + m.package_name);
  return names;
}

TEST(RecipeFromLine, BuildsFromTheObservedScene) {
  const auto recipe = build(assembled_line());
  ASSERT_EQ(verdict(recipe), "ok");
  EXPECT_EQ(recipe->format_version, "0.4");
  EXPECT_EQ(recipe->recipe_id, "Saved-1");
  EXPECT_EQ(recipe->title, "Winter look");
  EXPECT_EQ(recipe->editor_version, "2022.3.22f1");
  // Used sources: the avatar's and the observed outfit's; the extra one is
  // left out; a "sha256:" prefix is dropped; folders go from the name.
  EXPECT_EQ(material_names(*recipe), (std::vector<std::string>{"m-a Base.unitypackage", "m-b Coat.unitypackage"}));
  EXPECT_EQ(recipe->materials[0].sha256, hash_of('a'));
  EXPECT_EQ(recipe->avatar, (RecipePrefab{"m-" + hash_of('a'), "Assets/Base/Base.prefab"}));
  EXPECT_EQ(recipe->outfits, (std::vector<RecipeOutfit>{{"m-" + hash_of('b'), "Assets/Coat/Coat.prefab",
                                                         BindingMode::merge_armature, "", "Coat", true}}));
  // The line lists nadena.dev.modular-avatar first; the recipe holds the packages in a map sorted
  // by name.
  EXPECT_EQ(recipe->packages.begin()->first, "com.vrchat.avatars");
  EXPECT_EQ(recipe->adjustments, RecipeAdjustments{});
  // A line with nothing recorded saves a recipe without adjustments.
  EXPECT_EQ(build_recipe_from_line(assembled_line(), "Saved-1", "T", std::nullopt).value().adjustments, std::nullopt);
}

TEST(RecipeFromLine, MaterialsWithoutAUsedSourceListAndMerging) {
  ProductionRun line = assembled_line();
  // Without the list every source counts as used: four sources with three different hashes give
  // three materials.
  line.result["facts"].erase("usedSourceIds");
  // One material per content hash, named after its first source in line order.
  EXPECT_EQ(material_names(build(line).value()),
            (std::vector<std::string>{"m-a Base.unitypackage", "m-b Coat.unitypackage", "m-c Extra.unitypackage"}));
  // The number makes the whole list unreadable, so again every source is kept. Had "src-copy"
  // alone been honoured, the extra source would be gone and the count would be 2.
  line.result["facts"]["usedSourceIds"] = Value::parse(R"(["src-copy", 7])");  // not all texts: no list
  EXPECT_EQ(build(line).value().materials.size(), 3u);
  // The copy listed first in line order names the package.
  line = assembled_line();
  line.result["facts"].erase("usedSourceIds");
  // Puts "src-copy" ahead of "src-base". The avatar prefab still belongs to "src-base", yet the
  // material takes its name from the copy, because the first source with a hash names it.
  std::swap(line.sources[0], line.sources[3]);
  EXPECT_EQ(material_names(build(line).value())[0], "m-a Base copy.unitypackage");
  // A used list naming the extra source keeps it too.
  line = assembled_line();
  // The list now holds "src-base" and "src-extra"; with the outfit's coat that makes three
  // materials.
  line.result["facts"]["usedSourceIds"].push_back("src-extra");
  EXPECT_EQ(build(line).value().materials.size(), 3u);
  // An uppercase hash is carried and then refused by validation.
  line = assembled_line();
  // Index 1 is the coat, which the observed outfit keeps in the recipe, so its hash is sure to
  // reach validation.
  line.sources[1].sha256 = std::string(64, 'B');
  EXPECT_EQ(verdict(build(line)),
            "recipe_invalid Recipe material references must identify bounded original packages.");
}

// Each case changes one good line and names the expected verdict. Cases with several changes fix
// the order of the checks: selection, avatar input, outfit input, package versions, then
// validation.
TEST(RecipeFromLine, FailuresInTheirOrder) {
  using Change = std::function<void(ProductionRun&)>;
  const std::string unverified =
      "recipe_scene_unverified Reinspect a successfully assembled Avatar before saving a Recipe.";
  const std::string ambiguous = "recipe_invalid The Avatar input is ambiguous.";
  const std::string no_outfit_input = "recipe_invalid An observed outfit has no retained input.";
  const std::string no_versions = "recipe_invalid No observed dependency versions.";
  struct Case {
    const char* label;
    // Edits a fresh copy of the assembled line in place, before the recipe is built.
    Change change;
    std::string expected;
  };
  // In the two-candidates case the second prefab comes from "src-copy", which has the same content
  // hash as "src-base", and it is still ambiguous because candidates are not merged by hash. The
  // last case has no outfits; building accepts that, and the refusal comes from validation, hence
  // its header sentence.
  const Case cases[] = {
      {"result null", [](ProductionRun& l) { l.result = nullptr; }, unverified},
      {"facts not an object", [](ProductionRun& l) { l.result["facts"] = Value::array(); }, unverified},
      {"no observed selection", [](ProductionRun& l) { l.result["facts"].erase("observedSelection"); }, unverified},
      {"bone null in an observed outfit",
       [](ProductionRun& l) { l.result["facts"]["observedSelection"]["outfits"][0]["bone"] = nullptr; }, unverified},
      {"an unknown key in the selection",
       [](ProductionRun& l) { l.result["facts"]["observedSelection"]["extra"] = 1; }, unverified},
      {"the array form reads",
       [](ProductionRun& l) {
         auto& s = l.result["facts"]["observedSelection"];
         // The selection also decodes from an array of its fields in order, avatar prefab and then
         // outfits. The right side copies both members before `s`, which refers to the same value,
         // is overwritten.
         s = Value::array({s["avatarPrefab"], s["outfits"]});
       },
       "ok"},
      {"two candidates from two sources",
       [](ProductionRun& l) { l.prefabs.push_back(prefab("src-copy", "Assets/Base/Base.prefab", true)); }, ambiguous},
      {"no candidate with the observed path",
       [](ProductionRun& l) { l.prefabs[0].path = "Assets/Other.prefab"; }, ambiguous},
      {"the only candidate is no avatar", [](ProductionRun& l) { l.prefabs[0].is_avatar = false; }, ambiguous},
      {"the candidate's source is not the line's", [](ProductionRun& l) { l.prefabs[0].source_id = "gone"; }, ambiguous},
      {"ambiguity before the outfit input and versions",
       [](ProductionRun& l) {
         // Three things are broken at once, and the avatar input must be the one reported. The
         // next case leaves the avatar intact, so the outfit's error comes forward ahead of the
         // versions.
         l.prefabs.clear();
         l.result["facts"]["observedSelection"]["outfits"][0]["sourceId"] = "gone";
         l.result.erase("packageVersions");
       },
       ambiguous},
      {"an outfit without input, before versions",
       [](ProductionRun& l) {
         l.result["facts"]["observedSelection"]["outfits"][0]["sourceId"] = "gone";
         l.result.erase("packageVersions");
       },
       no_outfit_input},
      {"package versions as an array", [](ProductionRun& l) { l.result["packageVersions"] = Value::array(); },
       no_versions},
      {"package versions only inside facts",
       [](ProductionRun& l) {
         // The versions are copied into `facts` before the original is erased, so they are present
         // and readable but in a place that is not searched.
         l.result["facts"]["packageVersions"] = l.result["packageVersions"];
         l.result.erase("packageVersions");
       },
       no_versions},
      {"a version that is no text", [](ProductionRun& l) { l.result["packageVersions"]["x.y"] = 1; }, no_versions},
      {"no outfits: the header sentence",
       [](ProductionRun& l) { l.result["facts"]["observedSelection"]["outfits"] = Value::array(); },
       "recipe_invalid Unsupported or malformed Recipe header."},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change cannot affect the next.
    ProductionRun line = assembled_line();
    c.change(line);
    EXPECT_EQ(verdict(build(line)), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace qor::orchestrator::recipe_from_line_test

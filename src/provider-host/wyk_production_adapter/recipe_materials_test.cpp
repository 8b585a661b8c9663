// Recipe materials against a real BDL store: resolution by bytes, the
// marketplace item numbers of the holders and one input's digest.

#include "provider-host/wyk_production_adapter/recipe_materials.h"

#include <gtest/gtest.h>

#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "support/digest.h"
#include "tests/support/zip_craft.h"

namespace qor::host::recipe_materials_test {
namespace {

using orchestrator::RecipeMaterial;
using testing::LibraryFixture;

std::string detail_of(const orchestrator::AppErrorV1& error) { return testing::error_detail(error); }

// The id comes from the bytes alone, so two materials with equal bytes share an id whatever their
// names. Nothing is stored: a test can describe a package that the library does not hold.
RecipeMaterial material(const std::string& name, const std::string& bytes) {
  const std::string sha = support::sha256_hex(bytes);
  return {"m-" + sha, name, sha};
}

TEST(RecipeMaterials, SourceSha256IsTheBareDigestOfThePackageBytes) {
  LibraryFixture lib;
  const std::string item = lib.item("Item");
  const auto copy = lib.copy(item, "A.unitypackage", "standalone");
  // The digest expected for the embedded package is that of the entry's own bytes, "embedded", not
  // that of the zip around it.
  const auto archive = lib.copy(item, "P.zip", test_support::zip_bytes({{"In/B.unitypackage", "embedded"}}));
  auto standalone = local_source_sha256(*lib.store, lib.trees(), copy.copy_id);
  ASSERT_TRUE(standalone.has_value());
  EXPECT_EQ(*standalone, support::sha256_hex("standalone"));
  auto inner = local_source_sha256(*lib.store, lib.trees(), embedded_source_id(archive.copy_id, "In/B.unitypackage"));
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, support::sha256_hex("embedded"));
  // An unknown source is an answer, not an error: the outer expected holds a value and the
  // optional inside it is empty, hence the two separate checks.
  auto none = local_source_sha256(*lib.store, lib.trees(), "cpy-unknown");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(RecipeMaterials, ResolveByBytes) {
  LibraryFixture lib;
  const std::string first = lib.item("A first");
  const auto a = lib.copy(first, "Same.unitypackage", "same");
  const std::string second = lib.item("B second");
  // A second holder of the same name and bytes makes the match ambiguous; the copy under the first
  // item is the one expected below.
  lib.copy(second, "Same.unitypackage", "same");
  // Embedded packages have no library digest: their name makes them candidates, their bytes decide.
  const auto archive = lib.copy(second, "P.zip",
                                test_support::zip_bytes({{"Deep/Wrong/Avatar.unitypackage", "not it"},
                                                         {"Deep/Path/Avatar.unitypackage", "avatar"}}));

  const auto same = material("Same.unitypackage", "same");
  const auto avatar = material("Avatar.unitypackage", "avatar");
  // `same` is asked for twice, but the result is keyed by material id, so three requests give two
  // entries.
  auto resolved = resolve_recipe_materials(*lib.store, lib.trees(), {same, avatar, same});
  ASSERT_TRUE(resolved.has_value()) << detail_of(resolved.error());
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ(resolved->at(same.id).source_id, a.copy_id);
  // Both archive entries end in Avatar.unitypackage and the wrong one is listed first, so a choice
  // by file name alone could return "not it".
  EXPECT_EQ(resolved->at(avatar.id).source_id, embedded_source_id(archive.copy_id, "Deep/Path/Avatar.unitypackage"));

  // One unresolved material fails the whole call, even though `same` between them is held; the
  // message names just the two absent packages.
  auto missing = resolve_recipe_materials(
      *lib.store, lib.trees(), {material("A.unitypackage", "x"), same, material("B.unitypackage", "y")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "qor.wyk_production.recipe_material_missing");
  EXPECT_EQ(detail_of(missing.error()),
            "Supply these exact original packages in the library, then retry: A.unitypackage, B.unitypackage");
}

TEST(RecipeMaterials, FindMaterialSources) {
  LibraryFixture lib;
  const std::string item = lib.item("Shop item");
  const auto held = lib.copy(item, "One.unitypackage", "held");
  // Equal bytes give this copy the digest mapped on the next line, so one mapping serves both
  // copies and "123" is expected twice, once per copy.
  lib.copy(item, "Two/One.unitypackage", "held");
  lib.map_product(held.artifact_sha256, "booth:123");
  const std::string generated = lib.item("Generated");
  // This copy has a product mapping too, yet its generated role keeps "9" out of the result even
  // when it is the chosen source.
  const auto vpm = lib.copy(generated, "Gen.unitypackage", "held-gen", bdl::ArtifactRole::generated_vpm);
  lib.map_product(vpm.artifact_sha256, "booth:9");
  const std::string chosen_item = lib.item("Chosen");
  const auto archive = lib.copy(chosen_item, "C.zip", test_support::zip_bytes({{"C.unitypackage", "c"}}));
  lib.map_product(archive.artifact_sha256, "booth:42");

  const auto held_material = material("One.unitypackage", "held");
  // These bytes differ from the "c" inside the archive, so only the explicit choice passed below
  // can link this material to it. The number then comes from the enclosing zip's mapping.
  const auto chosen_material = material("C.unitypackage", "something else");
  const auto nowhere = material("N.unitypackage", "nowhere");
  auto found = find_material_sources(
      *lib.store, {held_material, chosen_material, nowhere},
      {{chosen_material.id, {embedded_source_id(archive.copy_id, "C.unitypackage")}},
       {nowhere.id, {vpm.copy_id}}});
  ASSERT_TRUE(found.has_value()) << detail_of(found.error());
  // Numbers appear without their "booth:" prefix. `nowhere` must have no key at all, not an empty
  // list, because the whole maps are compared.
  const std::map<std::string, std::vector<std::string>> want{{held_material.id, {"123", "123"}},
                                                             {chosen_material.id, {"42"}}};
  EXPECT_EQ(*found, want);
}

}  // namespace
}  // namespace qor::host::recipe_materials_test

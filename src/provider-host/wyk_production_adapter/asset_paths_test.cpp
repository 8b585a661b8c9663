// Safe asset paths and the Windows collision check of an import's paths.

#include "provider-host/wyk_production_adapter/asset_paths.h"

#include <gtest/gtest.h>

namespace qor::host::asset_paths_test {
namespace {

// std::get throws when the value is not text, so an error of another shape fails the test instead
// of comparing as empty.
std::string detail(const orchestrator::AppErrorV1& error) { return std::get<std::string>(error.params->at("detail")); }

TEST(AssetPaths, SafeAssetPathRule) {
  // The explicit length 10 keeps the NUL byte inside the text, which a plain literal would end at.
  // The split literals stop the hex escapes from swallowing the following b. C2 A0 lies one past
  // the refused range C2 80 to C2 9F and so passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Assets/a b/c.png", true}, {"Assets/x", true}, {"Assets/Ä/ü.mat", true},
      {"Assets/", false}, {"Assets", false}, {"Assets/a/", false}, {"Assets//a", false},
      {"Assets/a?.png", false}, {"Assets/a./b.png", false}, {"Assets/a /b.png", false},
      {"Assets/./b", false}, {"Assets/../b", false}, {"assets/b", false}, {"Packages/x", false},
      {"Assets/a<b", false}, {"Assets/a>b", false}, {"Assets/a\"b", false}, {"Assets/a*b", false},
      {"Assets/a:b", false}, {"Assets/a\\b", false}, {"Assets/a|b", false},
      {std::string("Assets/a\0b", 10), false}, {"Assets/a\x1f" "b", false}, {"Assets/a\x7f" "b", false},
      {"Assets/a\xc2\x85" "b", false}, {"Assets/a\xc2\x9f" "b", false}, {"Assets/a\xc2\xa0" "b", true},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_asset_path(path), safe) << path;
}

TEST(AssetPaths, WindowsCollisions) {
  EXPECT_TRUE(check_windows_path_collisions({}));
  EXPECT_TRUE(check_windows_path_collisions({"Assets/Tex/a.png", "Assets/Tex/a.png"}));
  // Only ASCII letters fold: Ä and ä are different names.
  EXPECT_TRUE(check_windows_path_collisions({"Assets/Ä.png", "Assets/ä.png"}));
  // "Assets/Tex" is a textual prefix of "Assets/Texture" and "Assets/Tex.png", yet neither is a
  // path below it, since ancestors end at a slash.
  EXPECT_TRUE(check_windows_path_collisions({"Assets/Tex/a.png", "Assets/Texture/a.png", "Assets/Tex.png"}));

  auto collide = check_windows_path_collisions({"Assets/Tex/a.png", "Assets/Tex/A.png"});
  ASSERT_FALSE(collide);
  EXPECT_EQ(collide.error().code, "qor.wyk_production.asset_conflict");
  // "A" (0x41) sorts before "a" (0x61), so A.png enters the folded set first and a.png is the one
  // reported, although it was passed first.
  EXPECT_EQ(detail(collide.error()), "Package paths collide on Windows: Assets/Tex/a.png");

  auto folder = check_windows_path_collisions({"Assets/Tex/a.png", "Assets/Tex"});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "qor.wyk_production.asset_conflict");
  // The folder comes back in lower case because ancestors are looked up among the folded paths.
  EXPECT_EQ(detail(folder.error()), "An asset file conflicts with a directory: assets/tex");

  // A file standing where a folder of another case must go.
  auto deep = check_windows_path_collisions({"Assets/TEX", "Assets/tex/sub/b.png"});
  ASSERT_FALSE(deep);
  EXPECT_EQ(detail(deep.error()), "An asset file conflicts with a directory: assets/tex");
}

}  // namespace
}  // namespace qor::host::asset_paths_test

#include "unity-bridge/material_exec/unitypackage_staging.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/digest.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::unitypackage_staging_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TarEntry;
using testing::tree;

using Paths = std::vector<std::string>;

std::string line(std::string_view content, std::string_view path) {
  return "sha256:" + support::sha256_hex(content) + "  " + std::string(path) + "\n";
}

TEST(UnitypackageStaging, OneAssetLayoutAndManifest) {
  test_support::TempDir dir;
  const fs::path archive = dir / "a.unitypackage";
  testing::write_unitypackage(archive, {{"g1/", "", true},
                                        {"g1/pathname", "Assets/A.txt"},
                                        {"g1/asset", "abc"},
                                        {"g1/asset.meta", "guid: g1\n"}});
  auto r = import_unitypackage_to_staging(archive, dir / "out/imports/x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Paths{"Assets/A.txt"});
  EXPECT_EQ(tree(dir / "out/imports/x"), (Paths{"g1/", "g1/asset", "g1/asset.meta", "g1/pathname", "manifest.sha256"}));
  EXPECT_EQ(read_file(dir / "out/imports/x/manifest.sha256"),
            line("Assets/A.txt", "g1/pathname") +
                "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  g1/asset\n" +
                line("guid: g1\n", "g1/asset.meta"));
  EXPECT_EQ(read_file(dir / "out/imports/x/g1/asset.meta"), "guid: g1\n");
}

TEST(UnitypackageStaging, AssetPathsOfPathnameRecords) {
  const struct {
    const char* what;
    std::vector<TarEntry> entries;
    Paths expected;
  } rows[] = {
      {"other roots and letter cases are ignored",
       {{"a/pathname", "packages/x"}, {"b/pathname", "ProjectSettings/TagManager.asset"}, {"c/pathname", "assets/x"},
        {"d/pathname", "Assets"}, {"e/pathname", "Assets/ok.png"}},
       {"Assets/ok.png"}},
      {"empty and parent segments are left out, \".\" segments dropped as the editor drops them",
       {{"a/pathname", "Assets/../Secret.txt"}, {"b/pathname", "Assets//x.png"}, {"c/pathname", "Assets/./x.png"},
        {"d/pathname", "Assets/x/"}, {"e/pathname", "./Assets/y.png"}, {"f/pathname", "Assets/c:x"}},
       {"Assets/x.png", "Assets/y.png"}},
      {"trimmed, backslashes made slashes",
       {{"a/pathname", "Assets\\Models\\A.fbx\n"}, {"b/pathname", "\u3000 Assets/B.fbx\r\n\t"}},
       {"Assets/Models/A.fbx", "Assets/B.fbx"}},
      {"only names ending in /pathname are records",
       {{"pathname", "Assets/top.txt"}, {"g\\pathname", "Assets/slash.txt"}, {"g/pathname.txt", "Assets/no.txt"}},
       {"Assets/slash.txt"}},
      {"duplicates kept in archive order",
       {{"b/pathname", "Assets/Same.mat"}, {"a/pathname", "Assets/Same.mat"}},
       {"Assets/Same.mat", "Assets/Same.mat"}},
  };
  for (const auto& row : rows) {
    test_support::TempDir dir;
    testing::write_unitypackage(dir / "p.unitypackage", row.entries);
    auto r = import_unitypackage_to_staging(dir / "p.unitypackage", dir / "out");
    ASSERT_TRUE(r) << row.what << ": " << r.error().message;
    EXPECT_EQ(*r, row.expected) << row.what;
    // Ignored records are still unpacked and listed like every file.
    const std::string manifest = read_file(dir / "out/manifest.sha256");
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(manifest, '\n')), row.entries.size()) << row.what;
  }
}

TEST(UnitypackageStaging, EntriesThatCouldLeaveTheFolderAreSkipped) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage", {{"../evil/asset", "e"},
                                                      {"/abs/asset", "e"},
                                                      {"C:/x/asset", "e"},
                                                      {"c:x", "e"},
                                                      {"dir/a..b/asset", "e"},
                                                      {"..\\up\\asset", "e"},
                                                      {"./g2//asset", "kept"}});
  auto r = import_unitypackage_to_staging(dir / "p.unitypackage", dir / "out/stage");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tree(dir / "out"), (Paths{"stage/", "stage/g2/", "stage/g2/asset", "stage/manifest.sha256"}));
  // Listed under the key the editor forms from the folders it walks.
  EXPECT_EQ(read_file(dir / "out/stage/manifest.sha256"), line("kept", "g2/asset"));
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

TEST(UnitypackageStaging, PackagesBoundaryRefusesBeforeWriting) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage", {{"g0/asset", "first"},
                                                      {"g0/pathname", "Assets/A.cs"},
                                                      {"g1/pathname", " Packages\\com.example.tool/Runtime/A.cs\n"}});
  auto r = import_unitypackage_to_staging(dir / "p.unitypackage", dir / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(r.error().message,
            "archive entry targets Packages/ (VPM channel boundary): Packages/com.example.tool/Runtime/A.cs");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A text the editor would read as another path than staging does refuses
// the archive before anything is written: a byte-order mark (which the
// editor's text reader once dropped, so a "Packages/" path passed staging's
// boundary check), or any control character.
TEST(UnitypackageStaging, PathnameTextsTheEditorWouldReadOtherwiseRefuse) {
  for (const std::string& text : {std::string("\xEF\xBB\xBFPackages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs"),
                                 std::string("Assets/\xEF\xBB\xBFx.png"), std::string("Assets/a\x01.png"),
                                 std::string("Assets/a\x7F.png"), std::string("Assets/a\xC2\x85" "b.png"),
                                 std::string("Assets/a\tb.png")}) {
    test_support::TempDir dir;
    testing::write_unitypackage(dir / "p.unitypackage", {{"g0/asset", "first"}, {"g0/pathname", text}});
    auto r = import_unitypackage_to_staging(dir / "p.unitypackage", dir / "out");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(r.error().message, std::string(PATHNAME_TEXT_MESSAGE) + "g0/pathname");
    EXPECT_FALSE(fs::exists(dir / "out")) << text;
  }
}

TEST(UnitypackageStaging, ManifestOfAnArchiveWithoutFiles) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "p.unitypackage", {{"g1/", "", true}, {"g1/sub/", "", true}});
  auto r = import_unitypackage_to_staging(dir / "p.unitypackage", dir / "out");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(read_file(dir / "out/manifest.sha256"), "\n");
  EXPECT_TRUE(fs::is_directory(dir / "out/g1/sub"));
}

TEST(UnitypackageStaging, OverwritesAnEarlierImport) {
  test_support::TempDir dir;
  fs::create_directories(dir / "out/g1");
  dir.write("out/g1/asset", "an older and longer payload");
  dir.write("out/manifest.sha256", "old manifest that is longer than the new one\n\n\n\n\n\n\n\n\n\n\n\n");
  testing::write_unitypackage(dir / "p.unitypackage", {{"g1/asset", "new"}});
  ASSERT_TRUE(import_unitypackage_to_staging(dir / "p.unitypackage", dir / "out"));
  EXPECT_EQ(read_file(dir / "out/g1/asset"), "new");
  EXPECT_EQ(read_file(dir / "out/manifest.sha256"), line("new", "g1/asset"));
}

TEST(UnitypackageStaging, UnreadableArchives) {
  test_support::TempDir dir;
  testing::write_unitypackage(dir / "good.unitypackage", {{"g1/pathname", "Assets/A.txt"}, {"g1/asset", "abc"}});
  const std::string good = read_file(dir / "good.unitypackage");
  dir.write("plain.txt", "this is not a package");
  dir.write("truncated.unitypackage", good.substr(0, good.size() / 2));
  testing::write_unitypackage(dir / "bad-utf8.unitypackage", {{"g1/pathname", "Assets/\xff.txt"}});

  const struct {
    const char* what;
    std::string file;
    IoErrorKind kind;
  } rows[] = {
      {"missing file", "missing.unitypackage", IoErrorKind::not_found},
      {"not gzip data", "plain.txt", IoErrorKind::invalid_data},
      {"cut in the middle", "truncated.unitypackage", IoErrorKind::invalid_data},
      {"pathname record that is not UTF-8", "bad-utf8.unitypackage", IoErrorKind::invalid_data},
  };
  for (const auto& row : rows) {
    auto r = import_unitypackage_to_staging(dir / row.file, dir / "out");
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind, row.kind) << row.what << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_FALSE(fs::exists(dir / "out")) << row.what;
  }
}

}  // namespace
}  // namespace qor::bridge

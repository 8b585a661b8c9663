#include "unity-bridge/material_exec/unitypackage_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/digest.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"

namespace qor::bridge::unitypackage_paths_test {
namespace {

namespace fs = std::filesystem;
using Kind = PathnameVerdict::Kind;
using testing::read_file;

TEST(UnitypackagePaths, PathnameVerdicts) {
  const struct {
    std::string text;
    Kind kind;
    std::string path;
  } rows[] = {
      {"Assets/A.txt", Kind::accepted, "Assets/A.txt"},
      {" Assets\\Models\\A.fbx\r\n", Kind::accepted, "Assets/Models/A.fbx"},
      {"./Assets/./x.png", Kind::accepted, "Assets/x.png"},
      {"\u3000Assets/y.png\u00A0", Kind::accepted, "Assets/y.png"},
      {"Assets/../x", Kind::ignored, "Assets/../x"},
      {"Assets//x", Kind::ignored, "Assets//x"},
      {"Assets/", Kind::ignored, "Assets/"},
      {"Assets/c:x", Kind::ignored, "Assets/c:x"},
      {"packages/x", Kind::ignored, "packages/x"},
      {"ProjectSettings/TagManager.asset", Kind::ignored, "ProjectSettings/TagManager.asset"},
      {"Packages/com.example/A.cs", Kind::refused_packages, "Packages/com.example/A.cs"},
      {"./Packages/com.example/A.cs", Kind::refused_packages, "Packages/com.example/A.cs"},
      {"\xEF\xBB\xBFPackages/com.nw-d.qor/Editor/A.cs", Kind::refused_text, ""},
      {"\xEF\xBB\xBF" "Assets/A.txt", Kind::refused_text, ""},
      {"Assets/a\x1F.txt", Kind::refused_text, ""},
      {"Assets/a\xC2\x9F.txt", Kind::refused_text, ""},
      {std::string("Assets/a\0b", 10), Kind::refused_text, ""},
  };
  for (const auto& row : rows) {
    const PathnameVerdict v = pathname_verdict(row.text);
    EXPECT_EQ(v.kind, row.kind) << row.text;
    if (row.kind != Kind::refused_text) {
      EXPECT_EQ(v.asset_path, row.path) << row.text;
    }
  }
  EXPECT_EQ(staged_entry_key("./g1/asset"), "g1/asset");
  EXPECT_EQ(staged_entry_key("g1//./asset.meta"), "g1/asset.meta");
  EXPECT_EQ(staged_entry_key("./"), "");
}

// Replaces one staged file and rewrites the manifest with the digests of
// what the folder now holds, as anyone who can edit the folder could.
void tamper(const fs::path& staged, const std::string& key, const std::string& content) {
  std::ofstream(staged / key, std::ios::binary | std::ios::trunc) << content;
  std::string manifest;
  for (const char* k : {"g1/pathname", "g1/asset"}) {
    manifest += "sha256:" + support::sha256_hex(read_file(staged / k)) + "  " + k + "\n";
  }
  std::ofstream(staged / "manifest.sha256", std::ios::binary | std::ios::trunc) << manifest;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// What the provider stages, the editor package materialises at the same
// paths, and what one side refuses the other refuses too. The staging side
// runs here; the editor side is the package's own code, compiled against the
// Unity shim and run under mono.
TEST(UnitypackagePaths, StagedPackagesMaterialiseInTheEditorPackage) {
  const char* source = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  test_support::TempDir dir;
  const fs::path cs = dir / "cs";
  ASSERT_EQ(run("cmake -DMCS=mcs -DSOURCE=" + std::string(source) + " -DOUT=" + cs.string() +
                " -P " + source + "/tests/unity-shim/compile_package.cmake > " + (dir / "compile.log").string() +
                " 2>&1"),
            0)
      << read_file(dir / "compile.log");
  ASSERT_EQ(run("mcs -nologo -target:exe -out:" + (cs / "Qor.Editor.Tests.exe").string() + " -r:" +
                (cs / "Qor.Editor.dll").string() + " " + source + "/tests/unity-shim/StagedRoundTrip.cs > " +
                (dir / "driver.log").string() + " 2>&1"),
            0)
      << read_file(dir / "driver.log");

  // A normal package, and one packed as `tar -czf p ./g1` packs it.
  testing::write_unitypackage(dir / "normal.unitypackage",
                              {{"g1/", "", true}, {"g1/pathname", "Assets/Tex/a.png\n"}, {"g1/asset", "png"}});
  fs::create_directories(dir / "packed/g1");
  std::ofstream(dir / "packed/g1/pathname") << "Assets\\./Dot/b.png\r\n";
  std::ofstream(dir / "packed/g1/asset") << "b";
  ASSERT_EQ(run("cd " + (dir / "packed").string() + " && tar -czf ../dot.unitypackage ./g1"), 0);
  // Texts that staging refuses; the editor must refuse them too when a
  // folder holding them reaches it some other way.
  const std::string bom = "\xEF\xBB\xBFPackages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs";
  const std::string packages = "Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs";
  for (const auto& [name, text] : {std::pair{"bom", bom}, std::pair{"packages", packages}}) {
    testing::write_unitypackage(dir / (std::string(name) + ".unitypackage"),
                                {{"g1/pathname", text}, {"g1/asset", "overwritten"}});
    EXPECT_FALSE(import_unitypackage_to_staging(dir / (std::string(name) + ".unitypackage"), dir / "refused" / name))
        << name;
    EXPECT_FALSE(fs::exists(dir / "refused" / name)) << name;
  }

  std::string args;
  const struct {
    const char* name;
    std::vector<std::string> listed;  // what staging returns
    std::string tampered;             // a pathname text put in after staging, or ""
    std::string editor;               // the editor's line
    std::vector<std::string> project;
  } rows[] = {
      {"normal", {"Assets/Tex/a.png"}, "", "written: Assets/Tex/a.png", {"Assets/", "Assets/Tex/", "Assets/Tex/a.png"}},
      {"dot", {"Assets/Dot/b.png"}, "", "written: Assets/Dot/b.png", {"Assets/", "Assets/Dot/", "Assets/Dot/b.png"}},
      {"normal", {"Assets/Tex/a.png"}, bom, "written: ", {}},
      {"normal", {"Assets/Tex/a.png"}, packages, "written: ", {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    const fs::path staged = dir / ("staged" + std::to_string(n));
    auto listed = import_unitypackage_to_staging(dir / (std::string(row.name) + ".unitypackage"), staged);
    ASSERT_TRUE(listed) << row.name << ": " << listed.error().message;
    EXPECT_EQ(*listed, row.listed) << row.name;
    if (!row.tampered.empty()) tamper(staged, "g1/pathname", row.tampered);
    args += " " + staged.string() + " " + (dir / ("project" + std::to_string(n))).string();
    fs::create_directories(dir / ("project" + std::to_string(n)));
    ++n;
  }
  ASSERT_EQ(run("mono " + (cs / "Qor.Editor.Tests.exe").string() + args + " > " + (dir / "editor.out").string() +
                " 2>&1"),
            0)
      << read_file(dir / "editor.out");
  std::istringstream out(read_file(dir / "editor.out"));
  n = 0;
  for (const auto& row : rows) {
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, row.editor) << n;
    EXPECT_EQ(testing::tree(dir / ("project" + std::to_string(n))), row.project) << n;
    ++n;
  }
}

}  // namespace
}  // namespace qor::bridge::unitypackage_paths_test

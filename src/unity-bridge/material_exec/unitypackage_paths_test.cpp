/*
 * Pins down how the path text inside a Unity package is judged, from the bare text up to files
 * written in a project. The first test feeds strings straight to the verdict and key functions;
 * the second packs each text into an archive and gives that same archive to both inspection and
 * staging. The third stages real archives, alters some of the staged folders, then passes them all
 * to an editor-side program and compares its output and the files it wrote. Cases stay apart
 * through numbered folders under one temporary directory. The third test needs QOR_SOURCE_DIR and
 * the shell commands cmake, mcs, mono and tar.
 */
#include "unity-bridge/material_exec/unitypackage_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/digest.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"
#include "unity-bridge/material_intake.h"

namespace qor::bridge::unitypackage_paths_test {
namespace {

namespace fs = std::filesystem;
using Kind = PathnameVerdict::Kind;
using testing::read_file;

TEST(UnitypackagePaths, PathnameVerdicts) {
  // The byte-order-mark literal before "Assets/A.txt" is split in two because a hex escape
  // swallows following hex digits, and "A" is one. The NUL row passes its length, 10, since a
  // plain C string would end at the NUL.
  const struct {
    std::string text;
    Kind kind;
    std::string path;
  } rows[] = {
      {"Assets/A.txt", Kind::assets, "Assets/A.txt"},
      {" Assets\\Models\\A.fbx\r\n", Kind::assets, "Assets/Models/A.fbx"},
      {"./Assets/./x.png", Kind::assets, "Assets/x.png"},
      {"\u3000Assets/y.png\u00A0", Kind::assets, "Assets/y.png"},
      {"Assets/../x", Kind::unsafe, "Assets/../x"},
      {"Assets//x", Kind::unsafe, "Assets//x"},
      {"Assets/", Kind::unsafe, "Assets/"},
      {"Assets/c:x", Kind::unsafe, "Assets/c:x"},
      {"packages/x", Kind::elsewhere, "packages/x"},
      {"ProjectSettings/TagManager.asset", Kind::elsewhere, "ProjectSettings/TagManager.asset"},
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
    // A refused text has no path to compare, so the "" in those rows is not checked. Unsafe and
    // elsewhere rows do compare theirs: the verdict carries the path for them too.
    if (row.kind != Kind::refused_text) {
      EXPECT_EQ(v.asset_path, row.path) << row.text;
    }
  }
  // Keys drop "." and empty segments, so "g1//./asset.meta" becomes "g1/asset.meta". "./" leaves
  // nothing, and the extraction pass skips an entry whose key is empty.
  EXPECT_EQ(staged_entry_key("./g1/asset"), "g1/asset");
  EXPECT_EQ(staged_entry_key("g1//./asset.meta"), "g1/asset.meta");
  EXPECT_EQ(staged_entry_key("./"), "");
}

// One pathname record run through both readers of packages: the source
// inspection and the staging import. What staging refuses, inspection
// refuses; what inspection takes, staging takes; the only difference is a
// path staging never writes (unsafe), which inspection refuses outright.
TEST(UnitypackagePaths, InspectionAndStagingGiveOneVerdict) {
  enum class Inspection { listed, refused };
  // left_out means the import succeeds but does not list the path; refused means the whole archive
  // fails.
  enum class Staging { listed, left_out, refused };
  const std::string long_path = "Assets/" + std::string(5000, 'a');
  // "Assets/" is 7 bytes, so this text is exactly PATHNAME_RECORD_MAX_BYTES long. Staging refuses
  // only sizes greater than the limit, so this one must still pass; long_path, at 5007 bytes, must
  // not.
  const std::string at_limit = "Assets/" + std::string(PATHNAME_RECORD_MAX_BYTES - 7, 'a');
  const struct {
    const char* what;
    std::string content;
    Inspection inspection;
    Staging staging;
    std::string listed;  // by staging, when it lists
  } rows[] = {
      {"plain", "Assets/A.txt", Inspection::listed, Staging::listed, "Assets/A.txt"},
      {"dot segments", "Assets/./x.png", Inspection::listed, Staging::listed, "Assets/x.png"},
      {"line feed trimmed", "Assets\\B.fbx\n", Inspection::listed, Staging::listed, "Assets/B.fbx"},
      {"record at its limit", at_limit, Inspection::listed, Staging::listed, at_limit},
      {"outside Assets", "ProjectSettings/TagManager.asset", Inspection::listed, Staging::left_out, ""},
      {"lower-case packages", "packages/x.cs", Inspection::listed, Staging::left_out, ""},
      {"parent segment", "Assets/../x", Inspection::refused, Staging::left_out, ""},
      {"empty segment", "Assets//x", Inspection::refused, Staging::left_out, ""},
      {"colon", "Assets/c:x", Inspection::refused, Staging::left_out, ""},
      {"Packages", "Packages/com.example/y.cs", Inspection::refused, Staging::refused, ""},
      {"Packages behind a dot", "./Packages/y.cs", Inspection::refused, Staging::refused, ""},
      {"NUL", std::string("Assets/a\0b.cs", 13), Inspection::refused, Staging::refused, ""},
      {"TAB inside", "Assets/a\tb.cs", Inspection::refused, Staging::refused, ""},
      {"DEL", "Assets/a\x7f.cs", Inspection::refused, Staging::refused, ""},
      {"C1 control", "Assets/a\xC2\x85.cs", Inspection::refused, Staging::refused, ""},
      {"byte-order mark", "\xEF\xBB\xBF" "Assets/A.txt", Inspection::refused, Staging::refused, ""},
      {"5,000-byte path", long_path, Inspection::refused, Staging::refused, ""},
      {"not UTF-8", "Assets/\xff", Inspection::refused, Staging::refused, ""},
  };
  test_support::TempDir dir;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A source folder per row keeps the inspection to one package, which the size check below
    // relies on.
    const fs::path source = dir / ("src" + std::to_string(n));
    fs::create_directories(source);
    testing::write_unitypackage(source / "p.unitypackage", {{"g1/pathname", row.content}, {"g1/asset", "data"}});
    auto inspected = inspect_material_source(testing::root_named(source), "corr");
    if (row.inspection == Inspection::listed) {
      ASSERT_TRUE(inspected) << inspected.error().code;
      ASSERT_EQ(inspected->packages.size(), 1u);
      // Counts one path even where staging lists none: "ProjectSettings/TagManager.asset" is
      // reported by inspection and left out by staging.
      EXPECT_EQ(inspected->packages[0].asset_paths.size(), 1u);
    } else {
      ASSERT_FALSE(inspected);
      // Inspection gives the same code and message key for each refused row, whatever the cause.
      EXPECT_EQ(inspected.error().code, "qor.material.archive_invalid");
      EXPECT_EQ(inspected.error().message_key, "errors.material.sourceUnreadable");
    }
    // The counter advances here, after the source folder has used it, so row 0 gets src0 and
    // staged0.
    const fs::path staged = dir / ("staged" + std::to_string(n++));
    auto listed = testing::import_package_at(source / "p.unitypackage", staged);
    switch (row.staging) {
      case Staging::listed:
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(*listed, std::vector<std::string>{row.listed});
        break;
      case Staging::left_out:
        ASSERT_TRUE(listed) << listed.error().message;
        // Only the returned list is empty. The extraction pass does not look at verdicts, so the
        // raw g1 files are still unpacked.
        EXPECT_TRUE(listed->empty());
        break;
      case Staging::refused:
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, IoErrorKind::invalid_data);
        // The check pass fails before the destination folder is made, so a refusal must leave no
        // folder at all.
        EXPECT_FALSE(fs::exists(staged));
        // Checks the table itself: a row expecting staging to refuse what inspection lists would
        // break the rule stated above the test.
        EXPECT_EQ(row.inspection, Inspection::refused) << "staging refuses what inspection takes";
        break;
    }
  }
}

// Replaces one staged file and rewrites the manifest with the digests of
// what the folder now holds, as anyone who can edit the folder could.
void tamper(const fs::path& staged, const std::string& key, const std::string& content) {
  // The stream is a temporary, closed at the end of this statement, so the new content is on disk
  // before it is read back for its digest.
  std::ofstream(staged / key, std::ios::binary | std::ios::trunc) << content;
  std::string manifest;
  for (const char* k : {"g1/pathname", "g1/asset"}) {
    // Same line form as the extraction pass writes: prefix, hex digest, two spaces, key, line
    // feed. With matching digests, the pathname text is what remains for the editor to refuse.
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
  // Output goes to a log that is read back only on failure. The next command links against the
  // library built here, hence an ASSERT.
  ASSERT_EQ(run("cmake -DMCS=mcs -DSOURCE=" + std::string(source) + " -DOUT=" + cs.string() +
                " -P " + source + "/tests/unity-shim/compile_package.cmake > " + (dir / "compile.log").string() +
                " 2>&1"),
            0)
      << read_file(dir / "compile.log");
  // The program is placed beside Qor.Editor.dll so that mono finds the library when it runs.
  ASSERT_EQ(run("mcs -nologo -target:exe -out:" + (cs / "Qor.Editor.Tests.exe").string() + " -r:" +
                (cs / "Qor.Editor.dll").string() + " " + source + "/tests/unity-shim/StagedRoundTrip.cs > " +
                (dir / "driver.log").string() + " 2>&1"),
            0)
      << read_file(dir / "driver.log");

  // A normal package, and one packed as `tar -czf p ./g1` packs it.
  testing::write_unitypackage(dir / "normal.unitypackage",
                              {{"g1/", "", true}, {"g1/pathname", "Assets/Tex/a.png\n"}, {"g1/asset", "png"}});
  fs::create_directories(dir / "packed/g1");
  // Becomes "Assets/Dot/b.png": the backslash turns into a slash, the "." segment goes, and the
  // trailing CR LF is trimmed.
  std::ofstream(dir / "packed/g1/pathname") << "Assets\\./Dot/b.png\r\n";
  std::ofstream(dir / "packed/g1/asset") << "b";
  // Packing ./g1 from inside the folder gives entry names such as "./g1/asset", which staging must
  // reduce to "g1/asset".
  ASSERT_EQ(run("cd " + (dir / "packed").string() + " && tar -czf ../dot.unitypackage ./g1"), 0);
  // Texts that staging refuses; the editor must refuse them too when a
  // folder holding them reaches it some other way.
  const std::string bom = "\xEF\xBB\xBFPackages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs";
  const std::string packages = "Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs";
  for (const auto& [name, text] : {std::pair{"bom", bom}, std::pair{"packages", packages}}) {
    testing::write_unitypackage(dir / (std::string(name) + ".unitypackage"),
                                {{"g1/pathname", text}, {"g1/asset", "overwritten"}});
    EXPECT_FALSE(testing::import_package_at(dir / (std::string(name) + ".unitypackage"), dir / "refused" / name))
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
    auto listed = testing::import_package_at(dir / (std::string(row.name) + ".unitypackage"), staged);
    ASSERT_TRUE(listed) << row.name << ": " << listed.error().message;
    EXPECT_EQ(*listed, row.listed) << row.name;
    // Done after the import, so staging has already accepted and listed the original path. Both
    // altered rows use "normal", whose files are the two keys the rewritten manifest names.
    if (!row.tampered.empty()) tamper(staged, "g1/pathname", row.tampered);
    // Appends a staged folder and its project folder as a pair; one mono run takes all the pairs
    // in row order.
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
    // Lines are matched to rows by position. A missing line leaves the string empty, which differs
    // even from a refusal's "written: " with its trailing space.
    std::getline(out, line);
    EXPECT_EQ(line, row.editor) << n;
    // For the altered rows the expected tree is empty: not even an Assets folder may be left
    // behind.
    EXPECT_EQ(testing::tree(dir / ("project" + std::to_string(n))), row.project) << n;
    ++n;
  }
}

}  // namespace
}  // namespace qor::bridge::unitypackage_paths_test

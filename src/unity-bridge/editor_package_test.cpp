/*
 * Checks the embedded editor package in two ways: as the texts carried in the program, and as the
 * files an installation of the core leaves on disk. The table checks compare names, order, line
 * ends, .meta contents, the manifest and the stub with values spelled out here, and look texts up
 * by name through one shared helper. Two further checks read fixture files below the source
 * folder, one with a digest for each text and one with strings the scripts must contain. The
 * installation checks work in temporary folders of their own, so no test depends on another having
 * run.
 */
#include "unity-bridge/editor_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/digest.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::editor_package_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The core table's names, in order.
const std::vector<std::string> CORE_NAMES = {
    "package.json",
    "package.json.meta",
    "Editor.meta",
    "Editor/AssemblyInfo.cs",
    "Editor/AssemblyInfo.cs.meta",
    "Editor/Qor.Editor.asmdef",
    "Editor/Qor.Editor.asmdef.meta",
    "Editor/Bridge.meta",
    "Editor/Bridge/BridgeCommandProcessor.cs",
    "Editor/Bridge/BridgeCommandProcessor.cs.meta",
    "Editor/Bridge/BridgeEntryPoint.cs",
    "Editor/Bridge/BridgeEntryPoint.cs.meta",
    "Editor/Bridge/BridgeProtocol.cs",
    "Editor/Bridge/BridgeProtocol.cs.meta",
    "Editor/Bridge/BridgePreviewBake.cs",
    "Editor/Bridge/BridgePreviewBake.cs.meta",
    "Editor/Bridge/BridgeResultJson.cs",
    "Editor/Bridge/BridgeResultJson.cs.meta",
};

// The production table's names, in order: the folder's .meta fifth.
const std::vector<std::string> PRODUCTION_NAMES = {
    "Editor/Wyk/WykFaceTracking.cs",
    "Editor/Wyk/WykFaceTracking.cs.meta",
    "Editor/Wyk/WykFaceTrackingSession.cs",
    "Editor/Wyk/WykFaceTrackingSession.cs.meta",
    "Editor/Wyk.meta",
    "Editor/Wyk/WykProductionEntryPoint.cs",
    "Editor/Wyk/WykProductionEntryPoint.cs.meta",
    "Editor/Wyk/WykProductionEntryPoint.Fits.cs",
    "Editor/Wyk/WykProductionEntryPoint.Fits.cs.meta",
    "Editor/Wyk/WykProductionEntryPoint.Release.cs",
    "Editor/Wyk/WykProductionEntryPoint.Release.cs.meta",
    "Editor/Wyk/WykProductionEntryPoint.SdkReview.cs",
    "Editor/Wyk/WykProductionEntryPoint.SdkReview.cs.meta",
};

// Builds the expected text of a .meta file from a form name and a GUID. The form "short" adds
// nothing, leaving two lines, the format version and the GUID; the others append an importer
// block. An unknown form makes at() throw, which fails the test.
std::string meta(const std::string& form, const std::string& guid) {
  // The two-space indent makes these keys children of the importer line that precedes them in each
  // block.
  const std::string tail = "  userData:\n  assetBundleName:\n  assetBundleVariant:\n";
  const std::map<std::string, std::string> body = {
      {"short", ""},
      {"folder", "folderAsset: yes\nDefaultImporter:\n  externalObjects: {}\n" + tail},
      {"script",
       "MonoImporter:\n  externalObjects: {}\n  serializedVersion: 2\n  defaultReferences: []\n  executionOrder: 0\n"
       "  icon: {instanceID: 0}\n" + tail},
      {"package-manifest", "PackageManifestImporter:\n  externalObjects: {}\n" + tail},
      {"assembly-definition", "AssemblyDefinitionImporter:\n  externalObjects: {}\n" + tail},
  };
  return "fileFormatVersion: 2\nguid: " + guid + "\n" + body.at(form);
}

// Returns a copy of the first entry with that name. A missing name is recorded as a failure and
// gives an empty string, so the caller's own comparison still runs. ADD_FAILURE is used because
// FAIL returns without a value and cannot stand in a function that returns a string.
std::string text_of(const std::vector<EditorPackageFile>& table, std::string_view name) {
  for (const auto& f : table)
    if (f.name == name) return std::string(f.text);
  ADD_FAILURE() << "no " << name;
  return "";
}

// Compares the names as whole lists, so an added, dropped or moved entry fails. Adding a file to
// the package means extending the list here as well.
TEST(EditorPackageTest, TablesInTheirOrder) {
  std::vector<std::string> names;
  for (const auto& f : core_editor_package_files()) names.emplace_back(f.name);
  EXPECT_EQ(names, CORE_NAMES);
  names.clear();
  for (const auto& f : modular_avatar_stub_files()) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"package.json", "nadena.dev.modular-avatar.core.asmdef",
                                             "StubComponents.cs"}));
  names.clear();
  for (const auto& f : production_editor_package_files()) names.emplace_back(f.name);
  EXPECT_EQ(names, PRODUCTION_NAMES);
  // A copy, because the accessors return references to shared constant tables. Only the views are
  // copied; the texts stay where they are.
  std::vector<EditorPackageFile> both = core_editor_package_files();
  both.insert(both.end(), production_editor_package_files().begin(), production_editor_package_files().end());
  // The stub is left out of these format rules, since two of its texts carry no final line end.
  for (const auto& f : both) {
    SCOPED_TRACE(std::string(f.name));
    ASSERT_FALSE(f.text.empty());
    // Exactly one final line feed: a text ending in "}\n" passes, while "}" and "}\n\n" both fail.
    EXPECT_TRUE(f.text.ends_with("\n") && !f.text.ends_with("\n\n"));
    EXPECT_EQ(f.text.find('\r'), std::string_view::npos);
    // These three bytes are the UTF-8 byte order mark.
    EXPECT_FALSE(f.text.starts_with("\xEF\xBB\xBF"));
  }
}

// Unity refers to assets by the GUID in their .meta file, so a changed GUID would break references
// held by projects that already have the package. The tables list each .meta entry of the core and
// production tables, and a new script needs a row here.
TEST(EditorPackageTest, MetaTexts) {
  const struct {
    const char* file;
    const char* form;
    const char* guid;
  } cases[] = {
      {"package.json.meta", "package-manifest", "d8d963abd4713f24e8939b212531a428"},
      {"Editor.meta", "folder", "0f734ea75ec74af7846443aeb45912b3"},
      {"Editor/AssemblyInfo.cs.meta", "short", "4e6fba73671a42a798b07facba8bce62"},
      {"Editor/Qor.Editor.asmdef.meta", "assembly-definition", "d136669ea83a4d588c5db7277b1c5fd2"},
      {"Editor/Bridge.meta", "folder", "77cd21f1d3c84eac8be992148956b6f1"},
      {"Editor/Bridge/BridgeCommandProcessor.cs.meta", "script", "6421fa2b60214deca7b1e0ab8e0592c7"},
      {"Editor/Bridge/BridgeEntryPoint.cs.meta", "script", "b9b9b8f55acd40efb5065f45fa8092f9"},
      {"Editor/Bridge/BridgeProtocol.cs.meta", "script", "d4dc57b31f2c47468620a11f4d738685"},
      {"Editor/Bridge/BridgePreviewBake.cs.meta", "script", "c291ecda2c6e915766490f1d7a4d8231"},
      {"Editor/Bridge/BridgeResultJson.cs.meta", "short", "9c1c45fdc41e4b5482ba25956d510792"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The whole text is compared, so the form matters as much as the GUID: a script listed as
    // "short" fails if its .meta gains a MonoImporter block.
    EXPECT_EQ(text_of(core_editor_package_files(), c.file), meta(c.form, c.guid));
  }
  const struct {
    const char* file;
    const char* form;
    const char* guid;
  } production[] = {
      {"Editor/Wyk/WykFaceTracking.cs.meta", "short", "4b27e04c7aef46c29e3d817c0036bd0c"},
      {"Editor/Wyk/WykFaceTrackingSession.cs.meta", "short", "ab4154c0989740b1a85e174a3d29ade2"},
      {"Editor/Wyk.meta", "folder", "44f29e719da9444ca92be3e44b7c6dcb"},
      {"Editor/Wyk/WykProductionEntryPoint.cs.meta", "short", "861c127036304d1b85e795f473cf14c1"},
      {"Editor/Wyk/WykProductionEntryPoint.Fits.cs.meta", "short", "7aa732d91c1c4eab994813da5ba38d2a"},
      {"Editor/Wyk/WykProductionEntryPoint.Release.cs.meta", "short", "ff890d7205d765af2ac38a2ee5499960"},
      {"Editor/Wyk/WykProductionEntryPoint.SdkReview.cs.meta", "short", "7894c1edd215ac6150e514f2490342fa"},
  };
  for (const auto& c : production) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(text_of(production_editor_package_files(), c.file), meta(c.form, c.guid));
  }
}

TEST(EditorPackageTest, ManifestAssemblyAndStubTexts) {
  const auto& core = core_editor_package_files();
  const std::string manifest = text_of(core, "package.json");
  const auto doc = support::json::parse(manifest);
  ASSERT_TRUE(doc.has_value());
  // Passes only if parsing keeps the members in their written order, because the document is
  // written back and compared byte for byte.
  EXPECT_EQ(support::json::write_pretty(*doc) + "\n", manifest);  // two-space indentation, one final line feed
  // Collected in document order and compared as a list, so a new, missing or moved top-level key
  // fails even where its value is not checked below.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "displayName", "version", "license", "unity", "unityRelease",
                                            "description", "author", "vpmDependencies", "hideInEditor"}));
  EXPECT_EQ((*doc)["name"], "com.nw-d.qor");
  EXPECT_EQ((*doc)["displayName"], "QOR Unity Bridge");
  EXPECT_EQ((*doc)["version"], "0.1.0");
  EXPECT_EQ((*doc)["license"], "Apache-2.0");
  EXPECT_EQ((*doc)["unity"], "2022.3");
  EXPECT_EQ((*doc)["unityRelease"], "22f1");
  EXPECT_EQ((*doc)["description"], "QOR Unity middleware for deterministic, reversible WYK production workflows.");
  EXPECT_EQ((*doc)["author"]["name"], "QOR");
  // Written compactly to check names, ranges and order in one comparison. By semantic versioning a
  // prerelease sorts before its release, so the bound "<2.0.0-a" shuts out 2.0.0-alpha as well as
  // 2.0.0.
  EXPECT_EQ(support::json::write_compact((*doc)["vpmDependencies"]),
            R"({"com.vrchat.avatars":"3.10.x","nadena.dev.modular-avatar":">=1.13.0 <2.0.0-a"})");
  EXPECT_EQ((*doc)["hideInEditor"], false);

  // The single reference must equal the assembly name in the stub's definition checked below; if
  // the two differ, the package's scripts cannot see the stub's types in a staging project.
  EXPECT_EQ(text_of(core, "Editor/Qor.Editor.asmdef"),
            "{\n  \"name\": \"Qor.Editor\",\n  \"rootNamespace\": \"Qor.Editor\",\n  \"includePlatforms\": [\n"
            "    \"Editor\"\n  ],\n  \"references\": [\n    \"nadena.dev.modular-avatar.core\"\n  ],\n"
            "  \"autoReferenced\": true,\n  \"overrideReferences\": false,\n  \"noEngineReferences\": false\n}\n");
  // InternalsVisibleTo opens the internal members to an assembly of exactly this name.
  EXPECT_EQ(text_of(core, "Editor/AssemblyInfo.cs"),
            "using System.Runtime.CompilerServices;\n\n[assembly: InternalsVisibleTo(\"Qor.Editor.Tests\")]\n");

  // The stub: two one-line texts without a line end, named for the same
  // core assembly the package's assembly definition references.
  const auto& stub = modular_avatar_stub_files();
  EXPECT_EQ(text_of(stub, "package.json"), R"({ "name": "nadena.dev.modular-avatar.core", "version": "0.0.0-stub" })");
  EXPECT_EQ(text_of(stub, "nadena.dev.modular-avatar.core.asmdef"),
            R"({ "name": "nadena.dev.modular-avatar.core", "rootNamespace": "" })");
  // The installer uses this constant as the stub's folder name, so it is held to the same spelling
  // as the package and assembly names above.
  EXPECT_EQ(MODULAR_AVATAR_CORE_PACKAGE, "nadena.dev.modular-avatar.core");
  const std::string components = text_of(stub, "StubComponents.cs");
  EXPECT_TRUE(components.starts_with("using System.Collections.Generic;\nusing UnityEngine;\n"));
  // The namespace has an underscore where the package name has a hyphen, because a C# identifier
  // cannot contain a hyphen.
  EXPECT_NE(components.find("namespace nadena.dev.modular_avatar.core\n"), std::string::npos);
  // The line feed after "class PortableControl" ends the name there, so a class whose name merely
  // begins that way does not satisfy the search.
  for (const char* type : {"class AvatarObjectReference", "enum PortableControlType", "class PortableControl\n",
                           "class ToggledObject", "class ModularAvatarMergeArmature : MonoBehaviour",
                           "class ModularAvatarMenuInstaller : MonoBehaviour",
                           "class ModularAvatarMenuItem : MonoBehaviour",
                           "class ModularAvatarObjectToggle : MonoBehaviour"})
    EXPECT_NE(components.find(type), std::string::npos) << type;
}

// The core package installed into the Packages folder `packages`, made first.
std::expected<void, IoError> install_core_at(const fs::path& packages) {
  auto dir = support::open_or_make_root(testing::root_named(packages));
  // Turned into the installer's own error type, so a caller sees one kind of error whether opening
  // the folder or writing into it failed.
  if (!dir) return std::unexpected(orchestrator::io_error_from(dir.error()));
  return install_core_editor_package(*dir);
}

TEST(EditorPackageTest, InstallIntoAnEmptyPackagesFolderAndAgain) {
  TempDir dir;
  const fs::path packages = dir.path() / "Packages";
  ASSERT_TRUE(install_core_at(packages).has_value());
  // Folders are listed with a trailing slash, as the tree listing gives them. The folders and the
  // stub's files are spelled out, and the core files are added from the name list with the package
  // folder in front.
  std::vector<std::string> expected = {"com.nw-d.qor/", "com.nw-d.qor/Editor/", "com.nw-d.qor/Editor/Bridge/",
                                       "nadena.dev.modular-avatar.core/",
                                       "nadena.dev.modular-avatar.core/StubComponents.cs",
                                       "nadena.dev.modular-avatar.core/nadena.dev.modular-avatar.core.asmdef",
                                       "nadena.dev.modular-avatar.core/package.json"};
  for (const auto& name : CORE_NAMES) expected.push_back("com.nw-d.qor/" + name);
  // The comparison is between sorted lists, since the installation order is not the order of the
  // listing.
  std::ranges::sort(expected);
  EXPECT_EQ(testing::tree(packages), expected);

  std::map<std::string, std::string> first;
  // Entries ending in a slash are folders and have no bytes to remember.
  for (const auto& name : expected)
    if (!name.ends_with("/")) first[name] = testing::read_file(packages / name);
  // Ties the bytes on disk to the embedded text for one file; the comparison after the second
  // installation only shows that nothing changed between the two.
  EXPECT_EQ(first.at("com.nw-d.qor/Editor/Bridge.meta"), text_of(core_editor_package_files(), "Editor/Bridge.meta"));

  // A file of another name stays; a second installation writes the same bytes.
  dir.write("Packages/com.nw-d.qor/Editor/Local.cs", "// mine\n");
  // Now every target already exists, so this run covers replacing files rather than creating them.
  ASSERT_TRUE(install_core_at(packages).has_value());
  for (const auto& [name, bytes] : first) EXPECT_EQ(testing::read_file(packages / name), bytes) << name;
  EXPECT_EQ(testing::read_file(packages / "com.nw-d.qor/Editor/Local.cs"), "// mine\n");
}

TEST(EditorPackageTest, FirstEntryFailsAndNothingFollows) {
  // A folder where package.json goes cannot be written, whoever runs this.
  TempDir dir;
  const fs::path packages = dir.path() / "Packages";
  // package.json is the first core entry, so a folder in its place makes the very first write
  // fail.
  fs::create_directories(packages / "com.nw-d.qor" / "package.json");
  const auto installed = install_core_at(packages);
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().message.find("package.json"), std::string::npos) << installed.error().message;
  // The exact listing shows that the installer stopped there: no package.json.meta, no Editor
  // folder, no stub folder and no leftover temporary file.
  EXPECT_EQ(testing::tree(packages), (std::vector<std::string>{"com.nw-d.qor/", "com.nw-d.qor/package.json/"}));
}

// Every embedded text against its recorded digest, so that a change of the
// package is a deliberate one.
TEST(EditorPackageTest, TextsMatchTheirRecordedDigests) {
  // Without the variable the fixture is looked for from the parent of the current folder, so the
  // test then depends on where it is started.
  const char* source = std::getenv("QOR_SOURCE_DIR");
  std::ifstream in(fs::path(source ? source : "..") / "tests" / "fixtures" / "unity-package.sha256");
  // Stops here if the file cannot be opened; going on would report each text as unrecorded and
  // hide the real cause.
  ASSERT_TRUE(in) << "unity-package.sha256";
  std::map<std::string, std::string> recorded;  // "<table> <file name>" -> digest
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cells(line);
    std::string digest, table, file;
    cells >> digest >> table >> file;
    // Drops the first folder of the recorded path, so a row "<digest> core
    // x/Editor/AssemblyInfo.cs" gets the key "core Editor/AssemblyInfo.cs". A path without a slash
    // is kept whole, because npos + 1 wraps to 0. The table name belongs in the key because both
    // the core and the stub have a package.json.
    recorded[table + " " + file.substr(file.find('/') + 1)] = digest;
  }
  std::size_t checked = 0;
  for (const auto& [table, files] : {std::pair{"core", &core_editor_package_files()},
                                     std::pair{"production", &production_editor_package_files()},
                                     std::pair{"stub", &modular_avatar_stub_files()}}) {
    for (const auto& f : *files) {
      const std::string key = std::string(table) + " " + std::string(f.name);
      SCOPED_TRACE(key);
      // Checked first because at() below would throw on a missing key. A new file therefore needs
      // its digest recorded.
      ASSERT_TRUE(recorded.contains(key));
      EXPECT_EQ(support::sha256_hex(f.text), recorded.at(key));
      ++checked;
    }
  }
  // The loop proves that each embedded text has a digest; equal counts prove the reverse, that no
  // digest is left over for a file no longer embedded.
  EXPECT_EQ(checked, recorded.size());
}

// Codes, messages and constants the package's scripts must carry verbatim.
TEST(EditorPackageTest, ContractTexts) {
  const char* source = std::getenv("QOR_SOURCE_DIR");
  std::ifstream in(fs::path(source ? source : "..") / "tests" / "fixtures" / "unity-package-contract.tsv");
  ASSERT_TRUE(in) << "unity-package-contract.tsv";
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first tab separates the cells, so the expected text may itself contain tabs.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string file = line.substr(0, tab), text = line.substr(tab + 1);
    // The path prefix picks the table: "Editor/Wyk/WykFaceTracking.cs" is looked up among the
    // production files, "Editor/Bridge/BridgeProtocol.cs" among the core files. A name in neither
    // is reported by the lookup.
    const auto& table = file.starts_with("Editor/Wyk/") ? production_editor_package_files() : core_editor_package_files();
    EXPECT_NE(text_of(table, file).find(text), std::string::npos) << file << ": " << text;
    ++rows;
  }
  // Keeps a fixture that holds nothing but blank lines and comments from passing without a single
  // check.
  EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace qor::bridge

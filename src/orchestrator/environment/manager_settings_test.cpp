/*
 * Runs the settings readers and the project registration on real files in a temporary folder and
 * compares the resulting records and diagnostics with expected values. The base fixture holds the
 * folder and a diagnostics vector; the derived one adds the project map and a builder for project
 * folders. The code under test only appends to the vector, so tests that make several calls clear
 * it, look at its last element or use a vector of their own. Two further tests need no files: one
 * computes the ALCOM path from environment maps, the other compares the exact JSON text of the
 * records.
 */
#include "orchestrator/environment/manager_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/task_store/task_store_test_util.h"
#include "tests/support/source_texts.h"

namespace qor::orchestrator::manager_settings_test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Diagnostics = std::vector<ManagerDiagnostic>;
constexpr auto W = DiagnosticSeverity::warning;
constexpr auto E = DiagnosticSeverity::error;

class ManagerSettings : public ::testing::Test {
 protected:
  // Writes bytes to a file below the temporary folder, creating parent folders as needed, and
  // returns its path. An existing file of that name is replaced, which tests use to give one path
  // new content.
  std::string file(const std::string& name, const std::string& bytes) const {
    const auto path = temp_ / name;
    fs::create_directories(path.parent_path());
    // Binary mode keeps "\r\n" and bytes such as \xff as given. The stream is a temporary that
    // closes at the end of this statement, so the content is on file before the path is handed to
    // a reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::string folder(const std::string& name) const {
    fs::create_directories(temp_ / name);
    return (temp_ / name).string();
  }
  testing::TempDir temp_;
  Diagnostics diagnostics;
};

TEST_F(ManagerSettings, NoUsableCandidate) {
  // A folder that bears the name of a settings file: the type of the entry decides, not its name.
  const std::string dir = folder("a/settings.json");
  const std::string link = (temp_ / "link.json").string();
  // The target is a valid settings file, so being a link is the only reason for it to be passed
  // over.
  fs::create_symlink(file("real.json", "{\"userProjects\": []}"), link);
  // No candidates, one unusable candidate, then a folder, a link and a path that leads nowhere
  // together. A default record is expected each time.
  for (const Strings& candidates : {Strings{}, Strings{dir}, Strings{dir, link, dir + "/missing"}}) {
    EXPECT_EQ(read_vcc_settings_projects(candidates, diagnostics), VccCapability{});
    EXPECT_EQ(read_alcom_settings_projects(candidates, diagnostics), AlcomCapability{});
  }
  // Checked once after all the calls: finding no settings file is a normal outcome and leaves no
  // diagnostic.
  EXPECT_TRUE(diagnostics.empty());
}

TEST_F(ManagerSettings, CreatorCompanionDocuments) {
  struct Case {
    std::string name, json;
    std::optional<std::string> source;
    Strings user, local;
    std::optional<std::string> error_code;
    // Kept without the path, which is only known once the file has been written; the loop below
    // puts it in front.
    std::vector<std::pair<DiagnosticSeverity, std::string>> details;  // after "<path>: "
  };
  const std::string schema(VCC_SETTINGS_SCHEMA_UNEXPECTED);
  // The rows separate a key that is absent from one that is present but unusable: "null" still
  // names its source and has no error code, while "neither key" has no source and does have one.
  // In "both keys" the order in the document is the reverse of the order of preference, so
  // position cannot explain the result.
  const Case cases[] = {
      {"user projects", R"({"userProjects": ["/p/a", "/p/b"]})", "userProjects", {"/p/a", "/p/b"}, {}, {}, {}},
      {"null", R"({"userProjects": null})", "userProjects", {}, {}, {}, {{W, "expected a JSON string array"}}},
      {"mixed", R"({"userProjects": ["/p/a", 3, "/p/b"]})", "userProjects", {"/p/a", "/p/b"}, {}, {},
       {{W, "userProjects carries 1 non-string entries; they were skipped and their projects are not "
            "discoverable"}}},
      {"both keys", R"({"localProjectFolders": ["/l"], "userProjects": ["/u"]})", "userProjects", {"/u"}, {"/l"}, {},
       {}},
      {"local only", R"({"localProjectFolders": [{}, "/l", null]})", "localProjectFolders", {}, {"/l"}, {},
       {{W, "localProjectFolders carries 2 non-string entries; they were skipped and their projects are not "
            "discoverable"}}},
      {"neither key", R"({"zeta": 1, "Alpha": 2, "beta": 3})", {}, {}, {}, schema,
       {{W, "neither userProjects nor localProjectFolders present; keys: Alpha, beta, zeta"}}},
      {"array document", "[]", {}, {}, {}, schema,
       {{W, "neither userProjects nor localProjectFolders present; keys: "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("vcc/settings.json", c.json);
    // A fresh vector for each row, so the comparison at the end covers exactly what this row
    // produced.
    Diagnostics seen;
    // The folder in front of the real file makes each row also show that an unusable candidate
    // does not stop the search.
    const auto vcc = read_vcc_settings_projects({folder("vcc/other"), path}, seen);
    EXPECT_EQ(vcc.presence, VccPresence::found);
    EXPECT_EQ(vcc.settings_path, path);
    EXPECT_EQ(vcc.projects_source, c.source);
    EXPECT_EQ(vcc.user_projects, c.user);
    EXPECT_EQ(vcc.local_project_folders, c.local);
    EXPECT_EQ(vcc.error_code, c.error_code);
    Diagnostics want;
    for (const auto& [severity, detail] : c.details) want.push_back({schema, severity, path + ": " + detail});
    EXPECT_EQ(seen, want);
  }
}

TEST_F(ManagerSettings, UnreadableAndInvalidFiles) {
  // A complete object followed by extra text: the parser must refuse the document and not stop at
  // the closing brace.
  const std::string bad_json = file("vcc/settings.json", "{\"userProjects\": []} x");
  auto vcc = read_vcc_settings_projects({bad_json}, diagnostics);
  EXPECT_EQ(vcc.presence, VccPresence::read_failed);
  EXPECT_EQ(vcc.error_code, std::string(VCC_SETTINGS_SCHEMA_UNEXPECTED));
  EXPECT_EQ(vcc.settings_path, bad_json);
  EXPECT_EQ(vcc.projects_source, std::nullopt);
  // ASSERT and not EXPECT, since the next lines index into the vector and must not run when it is
  // empty.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].severity, E);
  // Only the beginning is compared, because the parser's own message follows it.
  EXPECT_TRUE(diagnostics[0].detail.starts_with(bad_json + ": settings.json is not valid JSON: ")) << diagnostics[0].detail;

  // The ALCOM reader takes invalid JSON as a found file with a warning.
  const std::string alcom_bad = file("alcom/setting.json", "{");
  const auto alcom = read_alcom_settings_projects({alcom_bad}, diagnostics);
  // The braces follow the member order of AlcomCapability: presence, path, top-level keys,
  // projects, error code. The missing error code is the point here, as the file could be read.
  EXPECT_EQ(alcom, (AlcomCapability{VccPresence::found, alcom_bad, {}, {}, std::nullopt}));
  // The vector still holds the error from the first half of the test, hence back().
  EXPECT_EQ(diagnostics.back(), (ManagerDiagnostic{std::string(MANAGER_SETTINGS_READ_FAILED), W,
                                                   alcom_bad + ": settings file is not valid JSON"}));

  // Not UTF-8: the file cannot be read as text.
  diagnostics.clear();
  // \xe9 directly before the closing quote is an incomplete UTF-8 sequence. In the literal the
  // escape ends at the following backslash, as a hex escape takes in every hex digit after it.
  const std::string latin1 = file("vcc2/settings.json", "{\"userProjects\": [\"caf\xe9\"]}");
  vcc = read_vcc_settings_projects({latin1}, diagnostics);
  EXPECT_EQ(vcc.presence, VccPresence::read_failed);
  EXPECT_EQ(vcc.error_code, std::string(VCC_SETTINGS_READ_FAILED));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].code, VCC_SETTINGS_READ_FAILED);
  EXPECT_EQ(diagnostics[0].severity, E);
  EXPECT_TRUE(diagnostics[0].detail.starts_with(latin1 + ": ")) << diagnostics[0].detail;

  diagnostics.clear();
  // The same file through the other reader. A failed read, unlike invalid JSON, gives read_failed,
  // an error code and error severity here as well.
  const auto alcom_failed = read_alcom_settings_projects({latin1}, diagnostics);
  EXPECT_EQ(alcom_failed, (AlcomCapability{VccPresence::read_failed, latin1, {}, {},
                                           std::string(MANAGER_SETTINGS_READ_FAILED)}));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].severity, E);
}

TEST_F(ManagerSettings, SettingsPathIsDisplayText) {
  // \xff can never occur in UTF-8, so this folder name has no exact text form.
  const std::string path = file("v\xff/settings.json", "{\"userProjects\": []}");
  const auto vcc = read_vcc_settings_projects({path}, diagnostics);
  // EF BF BD is the UTF-8 form of U+FFFD, which stands in for the one invalid byte in the reported
  // path.
  EXPECT_EQ(vcc.settings_path, (temp_ / "v\xef\xbf\xbd/settings.json").string());
}

TEST_F(ManagerSettings, AlcomDocuments) {
  // The keys are written out of order and one entry is no string, so a single document covers both
  // the sorting of keys and the skipping of entries.
  const std::string path = file("alcom/setting.json", R"({"zz": 1, "userProjects": ["/a", false], "aa": {}})");
  auto alcom = read_alcom_settings_projects({path}, diagnostics);
  EXPECT_EQ(alcom, (AlcomCapability{VccPresence::found, path, {"aa", "userProjects", "zz"}, {"/a"}, std::nullopt}));
  // The code is the one named after the VCC settings, because both readers share
  // read_project_path_array. Anything that filters diagnostics by code has to allow for this.
  EXPECT_EQ(diagnostics,
            (Diagnostics{{std::string(VCC_SETTINGS_SCHEMA_UNEXPECTED), W,
                          path + ": userProjects carries 1 non-string entries; they were skipped and their projects "
                                 "are not discoverable"}}));
  diagnostics.clear();
  // Rewrites the file behind path, so the returned string is not needed. The second call must see
  // the new content, which shows that nothing is kept between calls.
  file("alcom/setting.json", R"({"projects": [], "b": 1})");
  alcom = read_alcom_settings_projects({path}, diagnostics);
  EXPECT_EQ(alcom, (AlcomCapability{VccPresence::found, path, {"b", "projects"}, {}, std::nullopt}));
  EXPECT_EQ(diagnostics, (Diagnostics{{std::string(ALCOM_PROJECTS_NOT_RECOGNIZED), W,
                                       path + ": no userProjects field recognized; keys: b, projects"}}));
}

TEST(AlcomSettingsPath, Candidates) {
  struct Case {
    EnvironmentVariables env;
    std::string path;
  };
  // The rows go down the order of preference: APPDATA before XDG_CONFIG_HOME, then the home
  // folder. The two with \xff show that an APPDATA that is not UTF-8 is treated as if it were not
  // set.
  const Case cases[] = {
      {{{"APPDATA", "/r"}, {"XDG_CONFIG_HOME", "/x"}}, "/r/alcom/setting.json"},
      {{{"XDG_CONFIG_HOME", "/home/u/.config"}}, "/home/u/.config/alcom/setting.json"},
      {{{"APPDATA", "/r\xff"}, {"XDG_CONFIG_HOME", "/x"}}, "/x/alcom/setting.json"},
      // Without XDG_CONFIG_HOME (or with one that is not absolute) the XDG
      // default under the home folder stands in.
      {{{"HOME", "/home/u"}}, "/home/u/.config/alcom/setting.json"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}, "/home/u/.config/alcom/setting.json"},
      {{{"APPDATA", "\xff"}, {"HOME", "/home/u"}}, "/home/u/.config/alcom/setting.json"},
      // With no home at all nothing better than the relative place is known.
      {{}, ".config/alcom/setting.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_alcom_settings_path(c.env), Strings{c.path});
}

class RegisterProject : public ManagerSettings {
 protected:
  // Builds a folder with both markers, where only the version text varies, and returns the project
  // folder itself.
  std::string project(const std::string& name, const std::string& version_text) {
    file(name + "/Packages/vpm-manifest.json", "{}");
    // Two parent_path steps remove "ProjectVersion.txt" and then "ProjectSettings".
    return fs::path(file(name + "/ProjectSettings/ProjectVersion.txt", version_text)).parent_path().parent_path();
  }
  ManagedProjects projects;
};

TEST_F(RegisterProject, MarkersVersionsAndAssociations) {
  // The second line begins with the same letters but has no colon after "m_EditorVersion", so it
  // must not be taken for the version. The "\r" must not end up in the value either.
  const std::string a = project("a", "m_EditorVersion: 2022.3.22f1\r\nm_EditorVersionWithRevision: x\r\n");
  // ALCOM first, then VCC, then ALCOM again: the result must be in enum order and without the
  // repeat, whatever the order of the calls.
  register_project(support::testing::SourceTexts::settings(a), ProjectAssociation::alcom_registered, diagnostics, projects);
  register_project(support::testing::SourceTexts::settings(a), ProjectAssociation::vcc_registered, diagnostics, projects);
  register_project(support::testing::SourceTexts::settings(a), ProjectAssociation::alcom_registered, diagnostics, projects);
  EXPECT_TRUE(diagnostics.empty());
  // Asserted before the map is indexed, since operator[] would create a missing entry.
  ASSERT_EQ(projects.count(a), 1u);
  EXPECT_EQ(projects[a].associations,
            (std::vector{ProjectAssociation::vcc_registered, ProjectAssociation::alcom_registered}));
  EXPECT_EQ(projects[a].editor_version, "2022.3.22f1");
  EXPECT_EQ(projects[a].target_class, classify_editor_target_text("2022.3.22f1")->target_class);

  // The leading space keeps the first line from matching, so the value comes from the second.
  // "2019.4" is no complete version: the warning quotes it and editor_version stays unset.
  const std::string b = project("b", " m_EditorVersion: 2019.4.31f1\nm_EditorVersion: 2019.4\n");
  register_project(support::testing::SourceTexts::settings(b), ProjectAssociation::vcc_registered, diagnostics, projects);
  EXPECT_EQ(projects[b].editor_version, std::nullopt);
  EXPECT_EQ(diagnostics, (Diagnostics{{std::string(PROJECT_VERSION_UNPARSEABLE), W,
                                       b + ": ProjectVersion.txt does not contain a complete version string: 2019.4"}}));
}

// The snapshot lists projects in the map's order: ascending bytes of the
// path text (a non-ASCII letter after every ASCII one), paths compared
// exactly (letter case and separators count).
TEST_F(RegisterProject, MapOrderIsByteOrderOfExactPaths) {
  const std::string base = temp_.path().string();
  for (const char* name : {"\xc3\xa9t\xc3\xa9", "a", "Z", "A"}) project(name, "m_EditorVersion: 2022.3.22f1\n");
  // "//a" leads to the same folder as "/a" but is a different text, so it gets an entry of its
  // own. It sorts first because "/" (2F) is below "A" (41), "Z" (5A), "a" (61) and the first byte
  // of "é" (C3).
  for (const std::string& path : {base + "/\xc3\xa9t\xc3\xa9", base + "/a", base + "/Z", base + "/A", base + "//a"})
    register_project(support::testing::SourceTexts::settings(path), ProjectAssociation::vcc_registered, diagnostics, projects);
  std::vector<std::string> order;
  for (const auto& [path, entry] : projects) order.push_back(path);
  EXPECT_EQ(order, (Strings{base + "//a", base + "/A", base + "/Z", base + "/a", base + "/\xc3\xa9t\xc3\xa9"}));
  EXPECT_TRUE(diagnostics.empty());
}

TEST_F(RegisterProject, RefusedPaths) {
  // Starts as a complete project and loses only its manifest, so nothing else can cause the
  // refusal.
  const std::string no_manifest = project("c", "m_EditorVersion: 2022.3.22f1\n");
  fs::remove(no_manifest + "/Packages/vpm-manifest.json");
  const std::string not_utf8 = project("d", "m_EditorVersion: \xff\n");
  const std::string plain = file("e.txt", "x");
  const std::string link = (temp_ / "link").string();
  // The link leads to a project with both markers and is refused all the same, because the status
  // is that of the link.
  fs::create_directory_symlink(project("f", "m_EditorVersion: 2022.3.22f1\n"), link);
  const std::string missing = (temp_ / "gone").string();
  for (const auto& path : {no_manifest, not_utf8, plain, link, missing})
    register_project(support::testing::SourceTexts::settings(path), ProjectAssociation::vcc_registered, diagnostics, projects);
  const std::string markers(PROJECT_MARKERS_INCOMPLETE);
  // The diagnostics stand in the order of the paths above. One code covers both missing markers
  // and a path that is no folder; only the detail tells them apart.
  EXPECT_EQ(diagnostics,
            (Diagnostics{{markers, W, no_manifest + ": missing vpm-manifest.json or a parseable ProjectVersion.txt"},
                         {markers, W, not_utf8 + ": missing vpm-manifest.json or a parseable ProjectVersion.txt"},
                         {markers, W, plain + ": registered project path is not a directory"},
                         {markers, W, link + ": registered project path is not a directory"},
                         {std::string(PROJECT_PATH_MISSING), W, missing + ": registered project path does not exist"}}));
  // None of the refused paths may leave an entry, not even an empty one.
  EXPECT_TRUE(projects.empty());
}

}  // namespace
}  // namespace qor::orchestrator

namespace qor::orchestrator::manager_settings_test {
namespace {

TEST(ManagerRecords, WireForms) {
  // Compared as whole text, so key order counts, as does the rule that unset optionals are written
  // as null and not left out.
  EXPECT_EQ(support::json::write_compact(vcc_capability_json(VccCapability{})),
            R"({"presence":"not_found","settingsPath":null,"projectsSource":null,"userProjects":[],)"
            R"("localProjectFolders":[],"errorCode":null})");
  // "/b" stands before "/a" to show that lists are written in their own order and not sorted.
  const VccCapability found{VccPresence::found, "/h/settings.json", "userProjects", {"/b", "/a"}, {"/l"}, std::nullopt};
  EXPECT_EQ(support::json::write_compact(vcc_capability_json(found)),
            R"({"presence":"found","settingsPath":"/h/settings.json","projectsSource":"userProjects",)"
            R"("userProjects":["/b","/a"],"localProjectFolders":["/l"],"errorCode":null})");
  const VccCapability failed{VccPresence::read_failed, "/s", std::nullopt, {}, {}, "qor.env_managers.x"};
  EXPECT_EQ(support::json::write_compact(vcc_capability_json(failed)),
            R"({"presence":"read_failed","settingsPath":"/s","projectsSource":null,"userProjects":[],)"
            R"("localProjectFolders":[],"errorCode":"qor.env_managers.x"})");

  // Covers three severities, a detail whose quotes must be escaped and an empty detail, which is
  // written as "" and not as null.
  const std::vector<ManagerDiagnostic> diagnostics{{"qor.a", DiagnosticSeverity::warning, "p: \"q\""},
                                                   {"qor.b", DiagnosticSeverity::error, "e"},
                                                   {"qor.c", DiagnosticSeverity::info, ""}};
  EXPECT_EQ(support::json::write_compact(manager_diagnostic_json(diagnostics[0])),
            R"({"code":"qor.a","severity":"warning","detail":"p: \"q\""})");
  EXPECT_EQ(support::json::write_compact(manager_diagnostics_json(diagnostics)),
            R"([{"code":"qor.a","severity":"warning","detail":"p: \"q\""},)"
            R"({"code":"qor.b","severity":"error","detail":"e"},{"code":"qor.c","severity":"info","detail":""}])");
  // An empty list must be written as an array, not as null.
  EXPECT_EQ(support::json::write_compact(manager_diagnostics_json({})), "[]");
}

}  // namespace
}  // namespace qor::orchestrator

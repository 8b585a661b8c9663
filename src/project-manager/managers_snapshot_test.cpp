/*
 * Takes snapshots of scratch folders holding fake editors, Unity projects and manager settings
 * files, and compares findings, diagnostics and encoded JSON with exact values. Vector comparisons
 * are ordered, so they pin the sort order and the order of the diagnostics as well as the content.
 * A manual clock fixes the capture time, and expected paths are built from the same strings that
 * went into the roots and settings.
 */
#include "project-manager/managers_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "project-manager/project_state_test_util.h"
#include "support/json/json.h"

namespace qor::pm::managers_snapshot_test {
namespace {

using orchestrator::DiagnosticSeverity;
using orchestrator::EditorTargetClass;
using orchestrator::ManagerDiagnostic;
using orchestrator::ProjectAssociation;
using testing::write_file;
namespace fs = std::filesystem;

class Home {
 public:
  fs::path root() const { return temp_.project(); }
  void editor(std::string_view root, std::string_view name, bool with_editor = true) const {
    fs::create_directories(with_editor ? this->root() / root / name / "Editor" : this->root() / root / name);
  }
  // A folder with the markers of a Unity project.
  std::string project(std::string_view name, std::string_view version_line) const {
    const fs::path dir = root() / name;
    // No folder is made first, so write_file has to create the missing parents; a name such as
    // local/one therefore gives a nested project.
    write_file(dir / "Packages" / "vpm-manifest.json", "{}");
    write_file(dir / "ProjectSettings" / "ProjectVersion.txt", version_line);
    return dir.string();
  }

 private:
  testing::TempProject temp_;
};

std::string compact(const support::json::Value& v) { return support::json::write_compact(v); }

TEST(ManagersSnapshot, EditorsSortedByClassThenVersion) {
  Home h;
  // Created out of the expected order: a plain sort by name would put 2019.4.31f1 first, ahead of
  // the production target.
  for (const auto* name : {"2023.1.0f1", "2019.4.31f1", "2022.3.22f1", "Unity-latest", "2022.3.22f1c1", "2022.3.6f1",
                           "2021.3.5t1"})
    h.editor("editors", name);
  h.editor("editors", "2022.3.21f1", /*with_editor=*/false);  // no Editor sub-folder: ignored silently
  // A valid version name on a regular file: it is expected in neither the editors nor the
  // diagnostics.
  write_file(h.root() / "editors" / "2020.1.1f1", "a file");
  // The link names itself, so following it fails with ELOOP; that gives a root that exists but
  // cannot be read.
  ASSERT_EQ(::symlink("loop", (h.root() / "loop").c_str()), 0);
  const std::string root = (h.root() / "editors").string();
  const std::string missing = (h.root() / "absent").string();
  const std::string looping = (h.root() / "loop").string();
  support::ManualClock clock;

  // The three roots differ in outcome: the absent one is silent, the second gives the editors, and
  // the self-link gives an error. With the link last, its diagnostic must follow the one for
  // Unity-latest.
  const auto snapshot = snapshot_environment_managers({}, {}, {missing, root, looping}, clock);
  // Class decides before version: 2021.3.5t1 comes last although its year is below 2022 and 2023.
  // 2022.3.22f1c1 shares its numbers with the production target, yet its c1 suffix makes it a
  // China build of another class.
  const std::vector<EditorFinding> expected = {
      {"2022.3.22f1", EditorTargetClass::production_target, false, "qor.env_managers.editor_production_target",
       root + "/2022.3.22f1"},
      {"2019.4.31f1", EditorTargetClass::migration_source, false, "qor.env_managers.editor_migration_source",
       root + "/2019.4.31f1"},
      {"2022.3.6f1", EditorTargetClass::migration_source, false, "qor.env_managers.editor_migration_source",
       root + "/2022.3.6f1"},
      {"2022.3.22f1c1", EditorTargetClass::other_unity_version, true, "qor.env_managers.editor_china_distribution",
       root + "/2022.3.22f1c1"},
      {"2023.1.0f1", EditorTargetClass::other_unity_version, false, "qor.env_managers.editor_off_target",
       root + "/2023.1.0f1"},
      {"2021.3.5t1", EditorTargetClass::tuanjie_family, false, "qor.env_managers.editor_tuanjie_unsupported",
       root + "/2021.3.5t1"},
  };
  EXPECT_EQ(snapshot.editors, expected);
  EXPECT_EQ(snapshot.diagnostics,
            (std::vector<ManagerDiagnostic>{
                {"qor.env_managers.editor_entry_unparseable", DiagnosticSeverity::warning,
                 root + "/Unity-latest: editor directory name is not a complete version string"},
                {"qor.env_managers.editor_root_read_failed", DiagnosticSeverity::error,
                 looping + ": Too many levels of symbolic links"},
            }));
  EXPECT_EQ(snapshot.editor_roots, (std::vector<std::string>{missing, root, looping}));
  EXPECT_EQ(compact(codec::encode(snapshot.editors.front())),
            "{\"version\":\"2022.3.22f1\",\"classification\":\"production_target\",\"chinaDistribution\":false,"
            "\"guidanceCode\":\"qor.env_managers.editor_production_target\",\"path\":\"" + root + "/2022.3.22f1\"}");
}

TEST(ManagersSnapshot, ProjectsFromBothManagers) {
  Home h;
  // The line ends in CRLF, and the version is still expected without the carriage return.
  const std::string both = h.project("both", "m_EditorVersion: 2022.3.22f1\r\n");
  const std::string alcom_only = h.project("alcom-only", "m_EditorVersion: 2019.4.31f1\n");
  const std::string unparsed = h.project("unparsed", "m_EditorVersion: latest\n");
  // The paths are pasted into the JSON unescaped, which works only while the scratch path has no
  // quote or backslash.
  write_file(h.root() / "settings.json", R"({"userProjects": [")" + both + R"(", ")" + unparsed + R"("]})");
  write_file(h.root() / "setting.json", R"({"userProjects": [")" + alcom_only + R"(", ")" + both + R"("]})");
  support::ManualClock clock(support::SystemTime{} + std::chrono::seconds(60));

  const auto snapshot = snapshot_environment_managers({(h.root() / "settings.json").string()},
                                                      {(h.root() / "setting.json").string()}, {}, clock);
  EXPECT_EQ(snapshot.captured_at, "1970-01-01T00:01:00.000Z");
  // The settings name both, unparsed, alcom-only and then both again; the report sorts by path and
  // merges the repeat into one finding with two associations, VCC first.
  EXPECT_EQ(snapshot.projects,
            (std::vector<ProjectFinding>{
                {alcom_only, {ProjectAssociation::alcom_registered}, "2019.4.31f1", EditorTargetClass::migration_source},
                {both,
                 {ProjectAssociation::vcc_registered, ProjectAssociation::alcom_registered},
                 "2022.3.22f1",
                 EditorTargetClass::production_target},
                {unparsed, {ProjectAssociation::vcc_registered}, std::nullopt, std::nullopt},
            }));
  // A version that does not parse costs a warning but not the entry: the project stays listed,
  // with no version and no class.
  EXPECT_EQ(snapshot.diagnostics,
            (std::vector<ManagerDiagnostic>{{"qor.env_managers.project_version_unparseable", DiagnosticSeverity::warning,
                                             unparsed + ": ProjectVersion.txt does not contain a complete version "
                                                        "string: latest"}}));
  const auto json = serialize_environment_managers_snapshot_v01(snapshot);
  // Index 2 is the unparsed project, last in path order. Its missing values must appear as null,
  // not be left out.
  EXPECT_EQ(compact(json["projects"][2]), "{\"path\":\"" + unparsed +
                                              "\",\"associations\":[\"vcc_registered\"],\"unityVersion\":null,"
                                              "\"unityClassification\":null}");
  EXPECT_EQ(compact(json["alcom"]), "{\"presence\":\"found\",\"settingsPath\":\"" + (h.root() / "setting.json").string() +
                                        "\",\"topLevelKeys\":[\"userProjects\"],\"userProjects\":[\"" + alcom_only +
                                        "\",\"" + both + "\"],\"errorCode\":null}");
}

TEST(ManagersSnapshot, LocalProjectFolders) {
  Home h;
  const std::string one = h.project("local/one", "m_EditorVersion: 2022.3.22f1\n");
  const std::string two = h.project("local/two", "m_EditorVersion: 2022.3.6f1\n");
  fs::create_directories(h.root() / "local" / "bare");  // no markers
  write_file(h.root() / "local" / "file.txt", "x");
  const std::string local = (h.root() / "local").string();
  const std::string missing = (h.root() / "nowhere").string();
  write_file(h.root() / "settings.json", R"({"localProjectFolders": [")" + missing + R"(", ")" + local + R"("]})");
  support::ManualClock clock;

  const auto snapshot = snapshot_environment_managers({(h.root() / "settings.json").string()}, {}, {}, clock);
  ASSERT_EQ(snapshot.projects.size(), 2u);
  EXPECT_EQ(snapshot.projects[0].path, one);
  EXPECT_EQ(snapshot.projects[1].path, two);
  // A missing project folder is warned about, while a missing editor root is not. The bare folder
  // is reported but not listed, and file.txt leaves no trace.
  EXPECT_EQ(snapshot.diagnostics,
            (std::vector<ManagerDiagnostic>{
                {"qor.env_managers.project_path_missing", DiagnosticSeverity::warning,
                 missing + ": No such file or directory"},
                {"qor.env_managers.project_markers_incomplete", DiagnosticSeverity::warning,
                 local + "/bare: missing vpm-manifest.json or a parseable ProjectVersion.txt"},
            }));
}

TEST(ManagersSnapshot, EmptyCase) {
  Home h;
  support::ManualClock clock;
  // Candidates are given but neither file exists: this counts as not_found, with no error code and
  // no diagnostic.
  const auto snapshot =
      snapshot_environment_managers({(h.root() / "none.json").string()}, {(h.root() / "none2.json").string()}, {}, clock);
  // Compares the whole reply as text, so a renamed, moved or dropped key fails here. The version
  // fields at the top come from the encoder, not from the snapshot.
  EXPECT_EQ(compact(serialize_environment_managers_snapshot_v01(snapshot)),
            "{\"schemaVersion\":\"qor.environment-managers-snapshot/v0.1\",\"capturedAt\":\"1970-01-01T00:00:00.000Z\","
            "\"productionTarget\":\"2022.3.22f1\",\"migrationSources\":[\"2019.4.31f1\",\"2022.3.6f1\"],"
            "\"editorRoots\":[],\"editors\":[],"
            "\"vcc\":{\"presence\":\"not_found\",\"settingsPath\":null,\"projectsSource\":null,\"userProjects\":[],"
            "\"localProjectFolders\":[],\"errorCode\":null},"
            "\"alcom\":{\"presence\":\"not_found\",\"settingsPath\":null,\"topLevelKeys\":[],\"userProjects\":[],"
            "\"errorCode\":null},\"projects\":[],\"diagnostics\":[]}");
}

}  // namespace
}  // namespace qor::pm

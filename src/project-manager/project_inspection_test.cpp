/*
 * Checks folder inspection and the report over both managers' registrations against real files in
 * a scratch folder. Each test builds small Unity project folders there, runs the inspection on
 * them and compares the findings, diagnostics included, with exact values. Reply forms are
 * compared as compact JSON text, which also fixes key order and nulls. The last two tests write
 * settings files that name such folders and pass a manual clock, so the time stamps are fixed too.
 */
#include "project-manager/project_inspection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "project-manager/project_state_test_util.h"
#include "support/json/json.h"

namespace qor::pm::project_inspection_test {
namespace {

using orchestrator::DiagnosticSeverity;
using testing::write_file;

// Builds the expected entry with warning severity, so comparing whole diagnostics also checks that
// a finding is not raised as anything stronger.
const ManagerDiagnostic warning(std::string_view code, std::string detail) {
  return {std::string(code), DiagnosticSeverity::warning, std::move(detail)};
}

// A scratch folder with project builders.
class Projects {
 public:
  // The temporary project's folder serves as the parent of many projects here, not as a project
  // itself. Settings files lie directly in it as well.
  std::filesystem::path root() const { return temp_.project(); }
  // A folder with the given ProjectVersion.txt and manifest texts (none: no file).
  std::string make(std::string_view name, std::optional<std::string_view> version,
                   std::optional<std::string_view> manifest) const {
    // The name may hold separators: "local/one" makes the folder "local" on the way. Names within
    // one test must differ, or a later project would be built over the files of an earlier one.
    const auto dir = root() / name;
    std::filesystem::create_directories(dir);
    // An empty text still creates the file; only nullopt leaves it out. That keeps "no file" and
    // "file without content" apart.
    if (version) write_file(dir / "ProjectSettings" / "ProjectVersion.txt", *version);
    if (manifest) write_file(dir / "Packages" / "vpm-manifest.json", *manifest);
    // This is the spelling the tests register and the prefix they expect in details, since a path
    // is reported exactly as it was given.
    return dir.string();
  }

 private:
  testing::TempProject temp_;
};

// Members appear in the order the encoder added them, so a moved, missing or extra key changes the
// text and fails the comparison.
std::string compact(const support::json::Value& v) { return support::json::write_compact(v); }

// A path that cannot be opened as a folder ends the inspection with a single diagnostic. The
// fields read from below the folder keep their defaults, and name and associations are filled in
// all the same.
TEST(ProjectInspection, MissingOrNonFolderPathsKeepTheirStartingValues) {
  Projects p;
  const std::string missing = (p.root() / "gone").string();
  const auto gone = inspect_project_folder(support::RootName::named(missing), {ProjectAssociation::vcc_registered});
  EXPECT_FALSE(gone.path_present);
  EXPECT_EQ(gone.name, "gone");
  EXPECT_EQ(gone.mutation_status, MutationStatus::none);
  EXPECT_EQ(gone.qor_identity.status, QorIdentityFinding::Status::absent);
  // Comparing the whole list shows that the absent version file and manifest add no entries of
  // their own when the folder itself is missing.
  EXPECT_EQ(gone.diagnostics, std::vector{warning(orchestrator::PROJECT_PATH_MISSING,
                                                  missing + ": registered project path does not exist")});
  // The complete reply of an empty finding: optional texts become null, lists become [], and
  // qorIdentity carries its status alone.
  EXPECT_EQ(compact(project_inspection_json(gone)),
            "{\"path\":\"" + missing + "\",\"name\":\"gone\",\"pathPresent\":false,\"associations\":[\"vcc_registered\"],"
            "\"unityVersion\":null,\"unityClassification\":null,\"manifestPresent\":false,\"manifestSchemaOk\":false,"
            "\"dependencies\":[],\"locked\":[],\"vrchatSdks\":[],\"mutationStatus\":\"none\","
            "\"qorIdentity\":{\"status\":\"absent\"},\"diagnostics\":[{\"code\":\"qor.env_managers.project_path_missing\","
            "\"severity\":\"warning\",\"detail\":\"" + missing + ": registered project path does not exist\"}]}");

  // A regular file at the registered path is told apart from a missing one: it gives the
  // markers-incomplete code with its own detail, although pathPresent is false in both cases.
  write_file(p.root() / "file", "x");
  const std::string file = (p.root() / "file").string();
  const auto not_dir = inspect_project_folder(support::RootName::named(file), {});
  EXPECT_FALSE(not_dir.path_present);
  EXPECT_EQ(not_dir.diagnostics, std::vector{warning(orchestrator::PROJECT_MARKERS_INCOMPLETE,
                                                     file + ": registered project path is not a directory")});
}

// Covers how the version line is found, parsed and classified. A file without a usable line is
// silent, while a line with a bad value, or a file that cannot be read, gives one warning.
TEST(ProjectInspection, EditorVersionCases) {
  Projects p;
  // The key must start its line and be followed directly by the colon, so "no-line" and "indented"
  // find nothing. In "crlf" the key stands on the second line, and the value loses its leading
  // space and the carriage return, giving "2022.3.22f1". "2022.3" is found but incomplete, so the
  // version stays empty and the text appears only in the detail.
  const struct {
    const char* name;
    std::optional<std::string_view> text;
    std::optional<std::string> version;
    std::optional<EditorTargetClass> target;
    std::string diagnostic;  // detail after "<path>: ", empty for none
  } cases[] = {
      {"no-file", std::nullopt, std::nullopt, std::nullopt, ""},
      {"no-line", "m_EditorVersionWithRevision: 2022.3.22f1 (abc)\n", std::nullopt, std::nullopt, ""},
      {"empty-rest", "m_EditorVersion:   \n", std::nullopt, std::nullopt, ""},
      {"crlf", "x: 1\r\nm_EditorVersion: 2022.3.22f1\r\n", "2022.3.22f1", EditorTargetClass::production_target, ""},
      {"migration", "m_EditorVersion: 2019.4.31f1", "2019.4.31f1", EditorTargetClass::migration_source, ""},
      {"indented", " m_EditorVersion: 2022.3.22f1\n", std::nullopt, std::nullopt, ""},
      {"unparseable", "m_EditorVersion: 2022.3\n", std::nullopt, std::nullopt,
       "ProjectVersion.txt does not contain a complete version string: 2022.3"},
      {"not-utf8", "m_EditorVersion: \xff\n", std::nullopt, std::nullopt,
       "ProjectVersion.txt exists but cannot be read: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // No manifest is written, and a missing one is silent, so the diagnostics compared below come
    // from the version file alone.
    const std::string path = p.make(c.name, c.text, std::nullopt);
    const auto project = inspect_project_folder(support::RootName::named(path), {});
    EXPECT_TRUE(project.path_present) << c.name;
    EXPECT_EQ(project.unity_version, c.version) << c.name;
    EXPECT_EQ(project.unity_classification, c.target) << c.name;
    // The expected code is derived from the detail text: a detail starting with
    // "ProjectVersion.txt exists" means the file could not be read, as in "not-utf8", and any
    // other text means the value did not parse, as in "unparseable". A new case with a different
    // code needs this choice extended.
    const auto expected = c.diagnostic.empty() ? std::vector<ManagerDiagnostic>{}
                          : std::vector{warning(std::string(c.diagnostic).starts_with("ProjectVersion.txt exists")
                                                    ? orchestrator::PROJECT_MARKERS_INCOMPLETE
                                                    : orchestrator::PROJECT_VERSION_UNPARSEABLE,
                                                path + ": " + c.diagnostic)};
    EXPECT_EQ(project.diagnostics, expected) << c.name;
  }

  // A version file that cannot be read for another reason than absence.
  const std::string looping = p.make("looping", std::nullopt, std::nullopt);
  // Without a version text the builder makes no ProjectSettings folder, and the link below needs
  // its parent to exist.
  std::filesystem::create_directories(std::filesystem::path(looping) / "ProjectSettings");
  // The target is relative to the link's own folder, so the link names itself and opening it fails
  // with ELOOP instead of "no such file". That separates an unreadable version file, which is
  // reported, from an absent one, which is not.
  ASSERT_EQ(::symlink("ProjectVersion.txt", (std::filesystem::path(looping) / "ProjectSettings/ProjectVersion.txt").c_str()), 0);
  EXPECT_EQ(inspect_project_folder(support::RootName::named(looping), {}).diagnostics,
            std::vector{warning(orchestrator::PROJECT_MARKERS_INCOMPLETE,
                                looping + ": ProjectVersion.txt exists but cannot be read: Too many levels of symbolic links")});
}

// The version file is valid in these cases, so every diagnostic compared here comes from the
// manifest.
TEST(ProjectInspection, ManifestCases) {
  Projects p;
  const std::string version = "m_EditorVersion: 2022.3.22f1\n";
  {
    // Text versions only, sorted; one warning names the skipped member.
    const auto path = p.make("mixed", version,
                             R"({"dependencies": {"com.vrchat.avatars": "3.5.0", "com.zeta.tool": {"version": "1.0.0"},
                                 "com.alpha.tool": "2.0.0", "b.other": 3}})");
    const auto project = inspect_project_folder(support::RootName::named(path), {});
    const std::string manifest = path + "/Packages/vpm-manifest.json";
    EXPECT_TRUE(project.manifest_present);
    EXPECT_TRUE(project.manifest_schema_ok);
    // Written as avatars, zeta, alpha, b.other. The object and the number are skipped and the two
    // text versions come out by id, not in file order.
    EXPECT_EQ(project.dependencies,
              (std::vector<ManifestPackage>{{"com.alpha.tool", "2.0.0"}, {"com.vrchat.avatars", "3.5.0"}}));
    EXPECT_TRUE(project.locked.empty());
    // With no locked member the SDK entry falls back to dependencies, and its source says so.
    // com.alpha.tool is left out because it is no VRChat SDK package.
    EXPECT_EQ(project.vrchat_sdks, (std::vector<VrchatSdkFinding>{{"com.vrchat.avatars", "dependencies", "3.5.0"}}));
    // Skipped ids share one diagnostic and are sorted too: b.other comes first although the file
    // has it last. The absent locked member adds no entry.
    EXPECT_EQ(project.diagnostics,
              std::vector{warning(MANIFEST_SCHEMA_UNEXPECTED,
                                  manifest + ": manifest dependencies carries non-string version values; skipped: "
                                             "b.other, com.zeta.tool")});
  }
  {
    // Locked wins over dependencies for the SDK list; both lists sorted.
    const auto path = p.make("locked", version,
                             R"({"dependencies": {"com.vrchat.base": "3.4.0", "com.vrchat.avatars": "3.4.0"},
                                 "locked": {"com.vrchat.worlds": "3.5.1", "com.vrchat.base": "3.5.0"}})");
    const auto project = inspect_project_folder(support::RootName::named(path), {});
    // com.vrchat.base stands in both members and is listed once, with the locked 3.5.0 and not the
    // 3.4.0 asked for. Avatars is only in dependencies and worlds only in locked, yet the result
    // is one list by id, not grouped by source.
    EXPECT_EQ(project.vrchat_sdks, (std::vector<VrchatSdkFinding>{{"com.vrchat.avatars", "dependencies", "3.4.0"},
                                                                  {"com.vrchat.base", "locked", "3.5.0"},
                                                                  {"com.vrchat.worlds", "locked", "3.5.1"}}));
  }
  // schema_ok speaks only of the top level: "locked-array" is an object, so it stays true although
  // the field inside is unusable. That case also shows that a null dependencies member passes
  // silently while an array is reported. Text that is not UTF-8 gets the unreadable code, and text
  // that is not JSON gets the schema code.
  const struct {
    const char* name;
    std::string_view manifest;
    bool schema_ok;
    std::string_view code;
    std::string detail;  // after "<manifest>: "
  } cases[] = {
      {"array", "[]", false, MANIFEST_SCHEMA_UNEXPECTED, "manifest is valid JSON but not an object"},
      {"not-json", "{", false, MANIFEST_SCHEMA_UNEXPECTED,
       "manifest is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"not-utf8", "{\"\xff\": 1}", false, MANIFEST_UNREADABLE, "stream did not contain valid UTF-8"},
      {"locked-array", R"({"dependencies": null, "locked": []})", true, MANIFEST_SCHEMA_UNEXPECTED,
       "manifest field locked is present but not an object; reported as empty"},
  };
  for (const auto& c : cases) {
    const auto path = p.make(c.name, version, c.manifest);
    const auto project = inspect_project_folder(support::RootName::named(path), {});
    EXPECT_TRUE(project.manifest_present) << c.name;
    EXPECT_EQ(project.manifest_schema_ok, c.schema_ok) << c.name;
    // A manifest that fails at any of these points still counts as present, but yields no
    // packages.
    EXPECT_TRUE(project.dependencies.empty() && project.locked.empty()) << c.name;
    EXPECT_EQ(project.diagnostics, std::vector{warning(c.code, path + "/Packages/vpm-manifest.json: " + c.detail)})
        << c.name;
  }
  // No manifest file: nothing recorded.
  const auto none = inspect_project_folder(support::RootName::named(p.make("none", version, std::nullopt)), {});
  EXPECT_FALSE(none.manifest_present);
  EXPECT_TRUE(none.diagnostics.empty());
}

// The marker and the identity are read independently of each other, and the outcome of each is a
// status, never a diagnostic.
TEST(ProjectInspection, MarkerAndIdentityStates) {
  Projects p;
  // In "torn" the marker is JSON cut short, while the identity is valid JSON with identityVersion
  // 2; both end as unreadable. "noted" has an identity without a marker, showing that a present
  // identity does not imply a leftover mutation. A note that is not there is written as null, not
  // dropped.
  const struct {
    const char* name;
    std::optional<std::string_view> marker, identity;
    MutationStatus status;
    std::string identity_json;
  } cases[] = {
      {"clean", std::nullopt, std::nullopt, MutationStatus::none, R"({"status":"absent"})"},
      {"leftover", testing::kMarkerText, testing::kIdentityText, MutationStatus::leftover,
       R"({"status":"present","markedAt":"2024-01-01T00:00:00.000Z","note":null})"},
      {"torn", "{\"markerVersion\": 1", "{\"identityVersion\": 2, \"markedAt\": \"x\"}", MutationStatus::unreadable,
       R"({"status":"unreadable"})"},
      {"noted", std::nullopt,
       R"({"identityVersion": 1, "markedAt": "2024-02-02T00:00:00.000Z", "note": "mine"})", MutationStatus::none,
       R"({"status":"present","markedAt":"2024-02-02T00:00:00.000Z","note":"mine"})"},
  };
  for (const auto& c : cases) {
    const auto path = p.make(c.name, std::nullopt, std::nullopt);
    // The file is written by hand, with no mutation running, which is just what an interrupted one
    // leaves behind.
    if (c.marker) write_file(std::filesystem::path(path) / ".qor" / "pending-mutation.json", *c.marker);
    if (c.identity) write_file(std::filesystem::path(path) / ".qor" / "project.json", *c.identity);
    const auto project = inspect_project_folder(support::RootName::named(path), {});
    EXPECT_EQ(project.mutation_status, c.status) << c.name;
    // Only this member is compared, as text, so markedAt and note must be missing altogether when
    // the status is absent or unreadable.
    EXPECT_EQ(compact(project_inspection_json(project)["qorIdentity"]), c.identity_json) << c.name;
    // Holds for "torn" as well: an unreadable marker or identity shows in its status field and
    // adds nothing to the diagnostics.
    EXPECT_TRUE(project.diagnostics.empty()) << c.name;
  }
}

// Merges two managers' lists that overlap in part, and checks order, associations and how paths
// are told apart.
TEST(ProjectInspection, RegisteredProjectsFromBothManagers) {
  Projects p;
  // An empty locked object makes the manifest present and well formed while the package lists stay
  // empty, so the reply below differs from that of a project without a manifest.
  const std::string alpha = p.make("alpha", "m_EditorVersion: 2022.3.22f1\n", R"({"locked": {}})");
  const std::string beta = p.make("beta", std::nullopt, std::nullopt);
  const std::string missing = (p.root() / "zz-missing").string();
  // The paths are pasted into the JSON unescaped, which works only while the scratch path holds no
  // quote or backslash. Beta is registered here with a trailing separator and below without one.
  write_file(p.root() / "settings.json",
             R"({"userProjects": [")" + alpha + R"(", ")" + beta + R"(/", ")" + missing + R"("]})");
  write_file(p.root() / "setting.json", R"({"userProjects": [")" + alpha + R"(", ")" + beta + R"("]})");
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, and the remaining 123 ms must
  // survive into capturedAt.
  support::ManualClock clock(support::SystemTime{} + std::chrono::milliseconds(1700000000123));

  const auto report = inspect_registered_projects({(p.root() / "settings.json").string()},
                                                  {(p.root() / "setting.json").string()}, clock);
  EXPECT_EQ(report.captured_at, "2023-11-14T22:13:20.123Z");
  EXPECT_TRUE(report.diagnostics.empty());
  // Five registrations give four projects: alpha is named by both managers and merged, while
  // "beta" and "beta/" stay apart because paths are compared as text. The check is fatal because
  // the entries are indexed below.
  ASSERT_EQ(report.projects.size(), 4u);
  // Byte order of the texts; the trailing separator makes a second project.
  EXPECT_EQ(report.projects[0].path, alpha);
  EXPECT_EQ(report.projects[0].associations,
            (std::vector{ProjectAssociation::vcc_registered, ProjectAssociation::alcom_registered}));
  EXPECT_EQ(report.projects[1].path, beta);
  EXPECT_EQ(report.projects[1].associations, std::vector{ProjectAssociation::alcom_registered});
  EXPECT_EQ(report.projects[2].path, beta + "/");
  // The trailing separator counts in the path but not in the display name.
  EXPECT_EQ(report.projects[2].name, "beta");
  EXPECT_EQ(report.projects[2].associations, std::vector{ProjectAssociation::vcc_registered});
  // A registered path that does not exist is kept in the list, marked as not present.
  EXPECT_EQ(report.projects[3].path, missing);
  EXPECT_FALSE(report.projects[3].path_present);

  const std::string alpha_json = compact(project_inspection_json(report.projects[0]));
  EXPECT_EQ(alpha_json, "{\"path\":\"" + alpha + "\",\"name\":\"alpha\",\"pathPresent\":true,"
                        "\"associations\":[\"vcc_registered\",\"alcom_registered\"],\"unityVersion\":\"2022.3.22f1\","
                        "\"unityClassification\":\"production_target\",\"manifestPresent\":true,"
                        "\"manifestSchemaOk\":true,\"dependencies\":[],\"locked\":[],\"vrchatSdks\":[],"
                        "\"mutationStatus\":\"none\",\"qorIdentity\":{\"status\":\"absent\"},\"diagnostics\":[]}");
  // Only the start is compared: the head of the report and the first project, whose encoding must
  // equal the one produced for it alone.
  EXPECT_TRUE(compact(project_inspection_snapshot_json(report))
                  .starts_with("{\"schemaVersion\":\"qor.project-inspection/v0.2\",\"capturedAt\":"
                               "\"2023-11-14T22:13:20.123Z\",\"productionTarget\":\"2022.3.22f1\","
                               "\"migrationSources\":[\"2019.4.31f1\",\"2022.3.6f1\"],\"projects\":[" + alpha_json));
}

// Without userProjects, the folders directly under a local project folder become the projects.
TEST(ProjectInspection, LocalProjectFoldersAndTheEmptyReport) {
  Projects p;
  p.make("local/one", std::nullopt, std::nullopt);
  p.make("local/two", std::nullopt, std::nullopt);
  // A plain file beside the projects must not be listed as one; the count of two below depends on
  // it.
  write_file(p.root() / "local" / "note.txt", "not a project");
  const std::string local = (p.root() / "local").string();
  const std::string missing = (p.root() / "nowhere").string();
  // The second folder does not exist, to show that one unreadable entry does not stop the other
  // from being listed.
  write_file(p.root() / "settings.json", R"({"localProjectFolders": [")" + local + R"(", ")" + missing + R"("]})");
  support::ManualClock clock;

  const auto report = inspect_registered_projects({(p.root() / "settings.json").string()}, {}, clock);
  ASSERT_EQ(report.projects.size(), 2u);
  EXPECT_EQ(report.projects[0].path, local + "/one");
  EXPECT_EQ(report.projects[1].path, local + "/two");
  // The missing parent folder is reported at the level of the report, since there is no project to
  // attach it to.
  EXPECT_EQ(report.diagnostics, std::vector{warning(orchestrator::PROJECT_PATH_MISSING,
                                                    missing + ": registered project folder cannot be read")});

  // With no settings candidates at all the report is still complete: empty lists, no diagnostics,
  // and the stamp of a manual clock that starts at the epoch.
  const auto empty = inspect_registered_projects({}, {}, clock);
  EXPECT_EQ(compact(project_inspection_snapshot_json(empty)),
            "{\"schemaVersion\":\"qor.project-inspection/v0.2\",\"capturedAt\":\"1970-01-01T00:00:00.000Z\","
            "\"productionTarget\":\"2022.3.22f1\",\"migrationSources\":[\"2019.4.31f1\",\"2022.3.6f1\"],"
            "\"projects\":[],\"diagnostics\":[]}");
}

}  // namespace
}  // namespace qor::pm

/*
 * Tests staging projects on real temporary folders: the session id rule, the exact skeleton bytes,
 * template copies, removal by the owning handle, and refusal of a linked staging root. Local
 * wrappers take plain paths, open the staging root below its parent and call the functions under
 * test, so most tests need only a path and an id. The last two tests go further and run a bridge
 * command against a created project in a child process, which shows that the skeleton and its
 * marker are accepted by the program that reads them.
 */
#include "unity-bridge/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "orchestrator/process/runner.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::staging_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::read_file;

constexpr std::string_view REGISTRY = "https://packages.example.test";

// Written out in full instead of being built from REGISTRY, so a change in the generator can't
// change the expectation with it. The URL inside must be kept equal to REGISTRY by hand.
const std::string EXPECTED_MANIFEST =
    "{\n"
    "  \"dependencies\": {\n"
    "    \"com.vrchat.avatars\": \"3.10.11\",\n"
    "    \"com.vrchat.base\": \"3.10.11\",\n"
    "    \"com.unity.textmeshpro\": \"3.0.6\"\n"
    "  },\n"
    "  \"scopedRegistries\": [\n"
    "    {\n"
    "      \"name\": \"VRChat\",\n"
    "      \"url\": \"https://packages.example.test\",\n"
    "      \"scopes\": [\"com.vrchat\"]\n"
    "    }\n"
    "  ]\n"
    "}\n";

// Folds the path and the error message into one string, so accepted and refused ids share one
// table.
std::string path_outcome(std::string_view id) {
  auto r = staging_project_path("/root", id);
  return r ? r->string() : r.error().message;
}

// The staging root `staging_root` opened as the pipeline opens it: made
// below its parent folder, never through a link at its own name.
std::expected<support::BeneathDir, IoError> open_staging_root(const fs::path& staging_root) {
  // A staging root that already exists is opened as it is, which lets one test create several
  // projects under the same path.
  auto made = testing::open_test_root(staging_root.parent_path()).make_folders(staging_root.filename().string());
  if (!made) return std::unexpected(orchestrator::io_error_from(made.error()));
  return std::move(*made);
}
// This overload hides the function of the same name in the enclosing namespace, hence the
// qualified call. The root opened here is closed on return while the returned handle lives on, so
// these tests also rely on the handle having its own opening of the staging root.
std::expected<StagingProject, IoError> create_staging_project(const fs::path& staging_root, std::string_view session_id,
                                                              std::string_view marker, std::string_view registry) {
  auto root = open_staging_root(staging_root);
  if (!root) return std::unexpected(root.error());
  return bridge::create_staging_project(*root, session_id, marker, registry);
}
std::expected<StagingProject, IoError> create_staging_project_from_template(const fs::path& template_folder,
                                                                            const fs::path& staging_root,
                                                                            std::string_view session_id,
                                                                            std::string_view marker) {
  auto root = open_staging_root(staging_root);
  if (!root) return std::unexpected(root.error());
  return bridge::create_staging_project_from_template(testing::root_named(template_folder), *root, session_id, marker);
}

// The cases sit on the edges of the rule: 128 bytes against 129, the empty id, and "é", one
// character but two bytes. The ids "a/b" and ".." would otherwise reach outside the staging root's
// direct children.
TEST(StagingProjectPath, SessionIdRule) {
  const std::string max(128, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"abc-DEF_09", "/root/QOR_Staging_abc-DEF_09"},
      {max, "/root/QOR_Staging_" + max},
      {max + "a", "invalid staging session id (len 129)"},
      {"", "invalid staging session id (len 0)"},
      {"a.b", "invalid staging session id (len 3)"},
      {"a b", "invalid staging session id (len 3)"},
      {"a/b", "invalid staging session id (len 3)"},
      {"é", "invalid staging session id (len 2)"},
      {"..", "invalid staging session id (len 2)"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(path_outcome(id), expected) << id;
  EXPECT_EQ(staging_project_path("/root", "").error().kind, IoErrorKind::invalid_input);
}

TEST(StagingProject, SkeletonIsExact) {
  TempDir dir;
  {
    auto project = create_staging_project(dir / "temp", "session-1", "session-1", REGISTRY);
    ASSERT_TRUE(project) << project.error().message;
    const fs::path root = dir / "temp/QOR_Staging_session-1";
    EXPECT_EQ(project->root(), root);
    EXPECT_EQ(read_file(root / "ProjectSettings/ProjectVersion.txt"), "m_EditorVersion: 2022.3.22f1\n");
    // 16 bytes for "m_EditorVersion:", 1 for the space, 11 for the version and 1 for the line feed
    // make 29.
    EXPECT_EQ(fs::file_size(root / "ProjectSettings/ProjectVersion.txt"), 29u);
    EXPECT_EQ(read_file(root / "Packages/manifest.json"), EXPECTED_MANIFEST);
    EXPECT_EQ(staging_manifest_json(REGISTRY), EXPECTED_MANIFEST);
    EXPECT_EQ(read_file(root / ".qor/staging.json"), "session-1");
    EXPECT_TRUE(fs::is_directory(root / "Assets"));
    EXPECT_TRUE(fs::is_empty(root / "Assets"));
    EXPECT_TRUE(fs::exists(root / "Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs"));

    // A second create of the same id rewrites the skeleton in place and
    // keeps other content.
    dir.write("temp/QOR_Staging_session-1/Assets/kept.txt", "k");
    dir.write("temp/QOR_Staging_session-1/Packages/manifest.json", "damaged");
    // Two live handles now name the same folder. The marker differs from the session id here to
    // show that it is stored as given and not derived from the id.
    auto again = create_staging_project(dir / "temp", "session-1", "other", REGISTRY);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(root / "Packages/manifest.json"), EXPECTED_MANIFEST);
    EXPECT_EQ(read_file(root / ".qor/staging.json"), "other");
    EXPECT_EQ(read_file(root / "Assets/kept.txt"), "k");
    // One entry under the staging root shows that the second create reused the folder and left no
    // extra one beside it.
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "temp")) ++folders;
    EXPECT_EQ(folders, 1u);
    again->release();
    EXPECT_FALSE(fs::exists(root));
  }  // the first handle's release finds the folder gone
  // Only the project is removed; the staging root that held it stays.
  EXPECT_TRUE(fs::is_directory(dir / "temp"));
  // The wrapper opens the staging root first, so this failure comes from the id check, which runs
  // before a project folder is made.
  EXPECT_FALSE(create_staging_project(dir / "temp", "a.b", "x", REGISTRY));
  EXPECT_FALSE(fs::exists(dir / "temp/QOR_Staging_a.b"));
}

// The staging folder lies in the data folder, which others can write: a link
// planted in its place is refused, and nothing lands where it points.
TEST(StagingProject, ALinkedStagingFolderIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "temp");
  EXPECT_FALSE(create_staging_project(dir / "temp", "s1", "s1", REGISTRY));
  // The template is real, so the refusal below can only come from the linked staging root.
  fs::create_directories(dir / "template/Assets");
  EXPECT_FALSE(create_staging_project_from_template(dir / "template", dir / "temp", "s2", "s2"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(StagingProject, HandleRemovesTheFolder) {
  TempDir dir;
  fs::path root;
  {
    auto project = create_staging_project(dir / "t", "s1", "s1", REGISTRY);
    ASSERT_TRUE(project);
    // A copy, because the handle clears its own path when it is moved from or released.
    root = project->root();
    // `moved` is declared later and so is destroyed first, removing the folder. The emptied handle
    // in `project` is destroyed after it and must do nothing.
    StagingProject moved = std::move(*project);
    EXPECT_TRUE(fs::exists(root));
  }
  EXPECT_FALSE(fs::exists(root));
}

// Covers links in a template: one to a folder makes the create fail, while one to a file is copied
// as a regular file with the target's content.
TEST(StagingProject, FromTemplate) {
  TempDir dir;
  dir.write("template/Assets/a.txt", "a");
  dir.write("template/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  dir.write("outside/secret.txt", "s");
  fs::create_directory_symlink(dir / "outside", dir / "template/Assets/linked");
  auto failed = create_staging_project_from_template(dir / "template", dir / "t", "s1", "s1");
  // The link to a folder goes to the file copy, which cannot copy a folder:
  // nothing below it was descended into.
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dir / "t/QOR_Staging_s1/Assets/linked/secret.txt"));
  fs::remove(dir / "template/Assets/linked");
  dir.write("outside/file.txt", "f");
  fs::create_symlink(dir / "outside/file.txt", dir / "template/Assets/file-link.txt");
  // Reuses the id of the failed attempt, whose partly filled folder is still there, so this also
  // covers a create over leftovers.
  auto project = create_staging_project_from_template(dir / "template", dir / "t", "s1", "token");
  ASSERT_TRUE(project) << project.error().message;
  EXPECT_EQ(read_file(project->root() / "Assets/a.txt"), "a");
  EXPECT_EQ(read_file(project->root() / "Assets/file-link.txt"), "f");
  EXPECT_FALSE(fs::is_symlink(project->root() / "Assets/file-link.txt"));
  EXPECT_EQ(read_file(project->root() / ".qor/staging.json"), "token");
  // The missing template is noticed only when it is listed, after the project folder has been
  // made; the caller still gets an error and no handle.
  EXPECT_FALSE(create_staging_project_from_template(dir / "missing", dir / "t", "s2", "x"));
}

// Uses the system process runner, so the commands below go through a real child process and real
// files in the project.
BridgeRunner standin_runner() {
  BridgeRunner runner;
  runner.editor_path = testing::standin_program();
  runner.time_limit = {60, 0};
  runner.process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
  return runner;
}

// The project id matches the one both callers put in BridgeProject. The payload is left at its
// defaults for the caller to fill in.
BridgeCommand staging_command(std::string id, BridgeOperation operation) {
  BridgeCommand command;
  command.schema_version = 1;
  command.command_id = std::move(id);
  command.operation = operation;
  command.project_id = "staging";
  command.dry_run = true;
  return command;
}

TEST(StagingProject, AnswersInspectProjectThroughTheStandinEditor) {
  TempDir dir;
  auto project = create_staging_project(dir / "temp", "attempt_1", "attempt_1", REGISTRY);
  ASSERT_TRUE(project);
  // The folder is reached through the handle, so `project` has to stay alive until the run is
  // over.
  auto outcome = standin_runner().run(BridgeProject{"staging", project->folder()},
                                      staging_command("attempt_1-inspect", BridgeOperation::inspect_project));
  ASSERT_TRUE(outcome) << display_unity_run_failure(outcome.error());
  EXPECT_EQ(unity_result_status_display_name(outcome->status), "Succeeded");
}

// The marker holds the session id, so a staging-only command carrying that
// id as its token passes the editor's staging check; any other token does
// not.
TEST(StagingProject, MarkerPassesTheStagingCheckOfItsToken) {
  TempDir dir;
  auto project = create_staging_project(dir / "temp", "attempt_2", "attempt_2", REGISTRY);
  ASSERT_TRUE(project);
  // An empty token and an absent one are separate cases, and both must be rejected just like a
  // wrong one.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"attempt_2", "Succeeded"},
      {"attempt_3", "Rejected vpm.staging_required"},
      {"", "Rejected vpm.staging_required"},
      {std::nullopt, "Rejected vpm.staging_required"},
  };
  int n = 0;
  for (const auto& [token, expected] : cases) {
    // The runs share one project, so the counter gives each its own command id, from
    // "attempt_2-vpm-0" to "attempt_2-vpm-3".
    BridgeCommand command = staging_command("attempt_2-vpm-" + std::to_string(n++), BridgeOperation::create_local_vpm_package);
    command.payload.package_id = "com.nw-d.qor.local.outfit.0123456789ab";
    command.payload.package_display_name = "Outfit";
    command.payload.package_version = "0.1.0";
    command.payload.staging_token = token;
    auto outcome = standin_runner().run(BridgeProject{"staging", project->folder()}, command);
    ASSERT_TRUE(outcome) << display_unity_run_failure(outcome.error());
    // Codes of error diagnostics are appended to the status, so a bare "Succeeded" also proves
    // that no error was reported. Diagnostics of other severities are left out and can't fail the
    // comparison.
    std::string got(unity_result_status_display_name(outcome->status));
    for (const auto& d : outcome->diagnostics)
      if (d.severity == orchestrator::DiagnosticSeverity::error) got += " " + d.code;
    EXPECT_EQ(got, expected) << token.value_or("<none>");
  }
}

}  // namespace
}  // namespace qor::bridge::staging_test

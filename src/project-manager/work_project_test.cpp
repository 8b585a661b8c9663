/*
 * Sets up workspaces in real temporary folders and checks what is left on disk. The tests cover a
 * refusal that must leave no trace, a set-up over an older marker and a second time over its own
 * result, and a root whose path cannot be written as JSON text.
 */
#include "project-manager/work_project.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qor::pm::work_project_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(WorkProject, WorkspaceNeedsAUnityProject) {
  test_support::TempDir dir;
  const fs::path root = dir / "P";
  // Makes the root exist without a version file, so the refusal comes from the project check and
  // not from a missing folder.
  write_file(root / "Assets/a.txt", "a");
  auto refused = ensure_project_workspace(support::RootName::named(root), {"run-1", root});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
  EXPECT_EQ(refused.error().message, "not a Unity project");
  EXPECT_FALSE(fs::exists(root / ".qor"));
  // A folder in the version file's place is no Unity project either.
  fs::create_directories(root / "ProjectSettings/ProjectVersion.txt");
  EXPECT_FALSE(ensure_project_workspace(support::RootName::named(root), {"run-1", root}));
  EXPECT_FALSE(fs::exists(root / ".qor"));
}

TEST(WorkProject, WorkspaceReplacesWhateverTheMarkerFileHeld) {
  test_support::TempDir dir;
  // The quotes in the folder name force escaping: P "q" must stand in the marker's root as P
  // \"q\".
  const fs::path root = dir / "P \"q\"";
  write_file(root / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  // The old marker has three members the new one lacks. The exact comparison below fails if any of
  // them is merged in or left behind as a tail.
  write_file(root / ".qor/project.json", "{\n  \"identityVersion\": 1,\n  \"markedAt\": \"t\",\n  \"note\": \"a long note\"\n}");
  ASSERT_TRUE(ensure_project_workspace(support::RootName::named(root), {"proj-P", root}));
  EXPECT_EQ(read_file(root / ".qor/project.json"),
            "{\n  \"id\": \"proj-P\",\n  \"root\": \"" + dir.path().string() + "/P \\\"q\\\"\"\n}");
  EXPECT_TRUE(fs::is_directory(root / ".qor/bridge"));
  EXPECT_TRUE(fs::is_directory(root / ".qor/snapshots"));
  // Again on a set-up project: the same result.
  ASSERT_TRUE(ensure_project_workspace(support::RootName::named(root), {"proj-P", root}));
}

TEST(WorkProject, MarkerOfARootThatIsNoUnicode) {
  auto text = serialize_work_project_marker({"x", fs::path("/tmp/\xff")});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  test_support::TempDir dir;
  const fs::path root = dir / "\xff";
  // With the version file in place the project check passes, so the error comes from serializing
  // the marker, a step that runs after the ".qor" folders are made.
  write_file(root / "ProjectSettings/ProjectVersion.txt", "v");
  auto failed = ensure_project_workspace(support::RootName::named(root), {"x", root});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qor::pm

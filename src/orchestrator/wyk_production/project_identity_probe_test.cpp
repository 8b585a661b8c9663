// The project identity probe over small project folders and a pinned clock.

#include "orchestrator/wyk_production/project_identity_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/codec/codec.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::project_identity_probe_test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for every test, so each one starts with its own folder and with
// a prober whose id counter is unused. Members initialise in declaration order: `project` needs
// `dir`, and `prober` needs `clock`.
class ProjectDraftProbe : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Only a path at this point. The folder comes into being when a test creates it or writes a file
  // below it.
  fs::path project = dir / "MyAvatar";
  // 1738314307123 ms after the Unix epoch is 2025-01-31T09:05:07.123Z, the export time the first
  // test expects. No test moves the clock on.
  std::shared_ptr<support::ManualClock> clock =
      std::make_shared<support::ManualClock>(support::SystemTime{std::chrono::milliseconds(1738314307123)});
  ProjectIdentityProber prober{clock, 0x12345};

  void write(std::string_view relative, std::string_view text) { test_support::write_file(project / relative, text); }
  // The one text serves as both the reported path and the root to read below, which is the pairing
  // probe_project_identity asks for.
  ProjectDraftDocumentV01 probe_at(const std::string& path) const {
    return prober.probe_project_identity(path, support::RootName::named(path));
  }
  ProjectDraftDocumentV01 probe() const { return probe_at(project.string()); }
};

// An existing empty folder and a path that does not exist must give the same draft, apart from
// path, name and id.
TEST_F(ProjectDraftProbe, NothingThere) {
  for (const fs::path& path : {project, dir / "nowhere"}) {
    fs::create_directories(project);
    const auto draft = probe_at(path.string());
    // Comparing the whole text also pins the member order and that a missing version is written as
    // null rather than left out. The id is taken from the draft itself, as it differs on each
    // pass.
    EXPECT_EQ(codec::encode_text(draft),
              R"({"draftId":")" + draft.draft_id + R"(","exportedAt":"2025-01-31T09:05:07.123Z","origin":{"projectPath":")" +
                  path.string() + R"(","projectName":")" + path.filename().string() +
                  R"(","qorIdentityStatus":"absent"},"environment":{"unityVersionConstraint":null},"dependencies":[],)"
                  R"("missing":["assets","instances","relations","wardrobeGroups","targetAvatar","assetRoles",)"
                  R"("assetLabels","sourceRefs","titleSemantics","environmentUnityVersion"]})");
  }
  // "/" has no last component, so the name is none. The probe looks at the machine's real root
  // here, so nothing else in the draft is checked.
  EXPECT_EQ(probe_at("/").origin.project_name, std::nullopt);
  // With a trailing separator the path has no file name of its own, so the name comes from its
  // parent path: "…/MyAvatar/" gives "MyAvatar". The reported path keeps the separator.
  EXPECT_EQ(probe_at(project.string() + "/").origin.project_name, "MyAvatar");
  EXPECT_EQ(probe_at(project.string() + "/").origin.project_path, project.string() + "/");
}

TEST_F(ProjectDraftProbe, Dependencies) {
  // com.obj has an object for a constraint and is dropped. com.b is locked by an object and com.z
  // not at all, so both stay without a locked version. com.other is only locked, and a lock alone
  // makes no dependency.
  write("Packages/vpm-manifest.json",
        R"({"dependencies":{"com.z":"1.0.0","com.a":"1.2.0","com.obj":{"version":"1"},"com.b":"^2"},)"
        R"("locked":{"com.a":"1.2.3","com.b":{"version":"2.0.1"},"com.other":"9.9.9"}})");
  // The manifest names com.z first; the result is sorted by package id.
  EXPECT_EQ(codec::encode_text(probe().dependencies),
            R"([{"packageId":"com.a","versionConstraint":"1.2.0","lockedVersion":"1.2.3"},)"
            R"({"packageId":"com.b","versionConstraint":"^2"},{"packageId":"com.z","versionConstraint":"1.0.0"}])");

  // One object per package, not an object, or not JSON: no dependencies.
  for (const char* manifest : {R"({"dependencies":{"com.a":{"version":"1"}},"locked":{"com.a":{"version":"1"}}})",
                               R"(["com.a"])", R"({"dependencies":)", "\xff"}) {
    // The byte 0xff is not UTF-8, so that text is turned away before the JSON parser sees it.
    write("Packages/vpm-manifest.json", manifest);
    EXPECT_TRUE(probe().dependencies.empty()) << manifest;
  }
}

// The first line starting with the key decides, even when its value is bad: a valid second line
// does not rescue "not-a-version" or an empty value. The colon belongs to the key, so
// "m_EditorVersionWithRevision:" does not match, nor does an indented key.
TEST_F(ProjectDraftProbe, UnityVersion) {
  const struct {
    std::string text;
    std::optional<std::string> version;
  } cases[] = {
      {"m_EditorVersion: 2022.3.22f1   \r\nm_EditorVersionWithRevision: 2022.3.22f1 (abc)\r\n", "2022.3.22f1"},
      {"m_EditorVersion: 2019.4.31f1\n", "2019.4.31f1"},
      {"other: 1\nm_EditorVersion: 2022.3.22f1c1", "2022.3.22f1c1"},
      {"m_EditorVersion: not-a-version\nm_EditorVersion: 2022.3.22f1\n", std::nullopt},
      {"m_EditorVersion:\nm_EditorVersion: 2022.3.22f1\n", std::nullopt},  // the bare key is the first line
      {"m_EditorVersion:      \nm_EditorVersion: 2022.3.22f1\n", std::nullopt},
      {"  m_EditorVersion: 2022.3.22f1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write("ProjectSettings/ProjectVersion.txt", c.text);
    const auto draft = probe();
    EXPECT_EQ(draft.environment.unity_version_constraint, c.version) << c.text;
    // Nine entries are fixed; "environmentUnityVersion" is the tenth when no version was found.
    EXPECT_EQ(draft.missing.size(), c.version ? 9u : 10u) << c.text;
  }
}

// "present" takes a numeric identityVersion of 1 and a text markedAt. Unknown members and trailing
// blanks are allowed, other trailing text is not. An empty file exists, so it is unreadable and
// not absent.
TEST_F(ProjectDraftProbe, IdentityFile) {
  const struct {
    const char* text;
    QorIdentityStatus status;
  } cases[] = {
      {R"({"identityVersion":1,"markedAt":"2026-01-01T00:00:00.000Z","note":"x"})", QorIdentityStatus::present},
      {R"({"identityVersion":1,"markedAt":"2026-01-01T00:00:00.000Z"}  )", QorIdentityStatus::present},
      {R"({"id":"r1","root":"/data/projects/r1"})", QorIdentityStatus::unreadable},
      {R"({"identityVersion":2,"markedAt":"2026-01-01T00:00:00.000Z"})", QorIdentityStatus::unreadable},
      {R"({"identityVersion":1})", QorIdentityStatus::unreadable},
      {R"({"identityVersion":"1","markedAt":"x"})", QorIdentityStatus::unreadable},
      {R"({"identityVersion":1,"markedAt":"x"} x)", QorIdentityStatus::unreadable},
      {"", QorIdentityStatus::unreadable},
  };
  for (const auto& c : cases) {
    write(".qor/project.json", c.text);
    EXPECT_EQ(probe().origin.qor_identity_status, c.status) << c.text;
  }
  // A link or a folder in the file's place is not read.
  fs::remove(project / ".qor/project.json");
  // This content would count as present if the link were followed, so "unreadable" below shows
  // that it was not.
  test_support::write_file(dir / "identity.json", R"({"identityVersion":1,"markedAt":"x"})");
  fs::create_symlink(dir / "identity.json", project / ".qor/project.json");
  EXPECT_EQ(probe().origin.qor_identity_status, QorIdentityStatus::unreadable);
  // Removes the link itself; its target stays.
  fs::remove(project / ".qor/project.json");
  fs::create_directory(project / ".qor/project.json");
  EXPECT_EQ(probe().origin.qor_identity_status, QorIdentityStatus::unreadable);
}

// A folder of the project that is a link is never read through, wherever it
// leads: the files behind it read as unreadable (or, for the version and the
// dependencies, as absent).
TEST_F(ProjectDraftProbe, ALinkedFolderInTheProjectIsNotReadThrough) {
  // All three files are valid, so a probe that went through the links would show it in each of the
  // checks below. markedAt need only be text, so "x" will do.
  test_support::write_file(dir / "other/.qor/project.json", R"({"identityVersion":1,"markedAt":"x"})");
  test_support::write_file(dir / "other/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  test_support::write_file(dir / "other/Packages/vpm-manifest.json", R"({"dependencies":{"com.a":"1.0.0"}})");
  // Nothing has been written below the project yet, and the links need an existing parent.
  fs::create_directories(project);
  for (const char* name : {".qor", "ProjectSettings", "Packages"}) fs::create_directory_symlink(dir / "other" / name, project / name);
  const auto draft = probe();
  EXPECT_EQ(draft.origin.qor_identity_status, QorIdentityStatus::unreadable);
  EXPECT_EQ(draft.environment.unity_version_constraint, std::nullopt);
  EXPECT_TRUE(draft.dependencies.empty());
  // The same files read from the folder itself.
  const auto other = probe_at((dir / "other").string());
  // Shows that the empty results above come from the links and not from the contents.
  EXPECT_EQ(other.origin.qor_identity_status, QorIdentityStatus::present);
  EXPECT_EQ(other.environment.unity_version_constraint, "2022.3.22f1");
  EXPECT_EQ(other.dependencies.size(), 1u);
}

// With the clock standing still, only the prober's counter can keep two ids apart.
TEST_F(ProjectDraftProbe, DraftsOfOneMillisecondDiffer) {
  const auto first = probe();
  const auto second = probe();
  EXPECT_EQ(first.exported_at, second.exported_at);
  EXPECT_NE(first.draft_id, second.draft_id);
  // 1738314307123 ms = 0x194bb9b5633; counter 0 then 1; process id 0x12345.
  EXPECT_EQ(first.draft_id, "0194bb9b-5633-7000-b450-000100000000");
  // The time part is unchanged; the counter shows in the third group (7000, then 7002) and in the
  // last digit (0, then 1).
  EXPECT_EQ(second.draft_id, "0194bb9b-5633-7002-b450-000100000001");
}

}  // namespace
}  // namespace qor::orchestrator::project_identity_probe_test

/*
 * Checks the adapter through which material jobs install packages and create projects, and the
 * probe that asks a bridge runner for a project's fingerprint. The first test puts a recording
 * fake behind the adapter and compares the exact calls it passes on. The next three open the VPM
 * backend over a temporary home with a small Avatar template and judge the folders left on disk.
 * The last test gives the probe a runner that answers at once, so that the command it sends can be
 * read back.
 */
#include "provider-host/faces/material_vpm.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/packages_backend.h"
#include "provider-host/host/host_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"
#include "tests/support/source_texts.h"

namespace qor::host::material_vpm_test {
namespace {

// Records the install requests and answers a preview digest.
struct RecordingPackages : testing::FakePackages {
  // Mutable because the overrides that append to it are const.
  mutable std::vector<std::string> calls;
  R<pm::vpm::ChangePreviewV1> preview_changes_in(const support::BeneathDir& project,
                                                 const Requests& requests) const override {
    calls.push_back("preview " + project.path().string() + " " + requests.at(0).package_id +
                    (requests.at(0).version ? "@" + *requests.at(0).version : "") + " of " +
                    std::to_string(requests.size()));
    pm::vpm::ChangePreviewV1 preview;
    // The test expects this digest back from preview_install and then hands it to apply_install.
    preview.digest = "d-1";
    return preview;
  }
  R<support::json::Value> apply_changes_in(const support::BeneathDir& project, const Requests& requests,
                                           const std::string& digest) const override {
    // Keeps the digest in the line, so the test sees that the one it gave reached the backend
    // unchanged.
    calls.push_back("apply " + project.path().string() + " " + requests.at(0).package_id + " " + digest);
    return support::json::Value::object();
  }
};

// Both install steps have to reach the backend as a request for a single package without a
// version, and a backend error has to come back as it was.
TEST(BackendMaterialVpm, OneUnversionedInstallAndErrorsUnchanged) {
  auto packages = std::make_shared<RecordingPackages>();
  BackendMaterialVpm vpm(packages);
  const test_support::TempDir dir;
  const auto folder = support::BeneathDir::open_root(support::RootName::named(dir.path())).value();
  const std::string p = dir.path().string();
  EXPECT_EQ(vpm.preview_install(folder, "com.nw-d.qor.local.a"), "d-1");
  EXPECT_TRUE(vpm.apply_install(folder, "com.nw-d.qor.local.a", "d-1"));
  EXPECT_EQ(packages->calls, (std::vector<std::string>{"preview " + p + " com.nw-d.qor.local.a of 1",
                                                       "apply " + p + " com.nw-d.qor.local.a d-1"}));
  // The recorder does not override registering, so the base fake answers, and its error must pass
  // through the adapter unaltered.
  auto refused = vpm.register_local_package(folder, support::RootName::named(dir.path()), "p/1.0.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), testing::FakePackages::none());
}

// The VPM backend over `<dir>/home`, with the Avatar template there.
std::shared_ptr<const PackagesFace> template_backend(const test_support::TempDir& dir) {
  const std::filesystem::path tmpl = dir / "home" / "Templates" / "Avatar";
  test_support::write_file(tmpl / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  test_support::write_file(tmpl / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  test_support::write_file(tmpl / "ProjectSettings/ProjectSettings.asset", "PlayerSettings:\n  productName: T\n");
  // The text differs from the one a later test puts at the same relative path, which shows whether
  // a file came from the template or from the user.
  test_support::write_file(tmpl / "Assets/Scenes/Main.unity", "template scene");
  auto backend = pm::vpm::open_vpm_packages_backend(support::RootName::named(dir / "home"));
  // Null lets the calling test stop at its ASSERT_TRUE instead of using a backend that did not
  // open.
  if (!backend) return nullptr;
  return std::shared_ptr<const PackagesFace>(std::move(*backend));
}

TEST(BackendMaterialVpm, CreatesANewProjectOrFillsAFolderAlreadyThere) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  auto backend = template_backend(dir);
  ASSERT_TRUE(backend);
  BackendMaterialVpm vpm(std::move(backend));

  // The null last argument means that the caller holds no folder, so the project is found by its
  // parent and name alone. Here nothing stands at that name yet.
  ASSERT_TRUE(vpm.create_project(support::RootName::named(dir / "work"), "Fresh", nullptr));
  EXPECT_TRUE(fs::is_regular_file(dir / "work/Fresh/ProjectSettings/ProjectVersion.txt"));

  // A folder that already holds the snapshot of a run and a file of the
  // user's: both stay, the template fills in the rest.
  const fs::path place = dir / "work" / "Kitsune";
  test_support::write_file(place / ".qor/snapshots/s-recovery/manifest.json", "{}");
  // Lies at the same relative path as the template's scene, so a copy that overwrote existing
  // files would change this text.
  test_support::write_file(place / "Assets/Scenes/Main.unity", "the user's scene");
  ASSERT_TRUE(vpm.create_project(support::RootName::named(dir / "work"), "Kitsune", nullptr));
  EXPECT_EQ(test_support::read_file(place / "Assets/Scenes/Main.unity"), "the user's scene");
  EXPECT_EQ(test_support::read_file(place / ".qor/snapshots/s-recovery/manifest.json"), "{}");
  EXPECT_TRUE(fs::is_regular_file(place / "ProjectSettings/ProjectVersion.txt"));
  EXPECT_TRUE(fs::is_regular_file(place / "Packages/vpm-manifest.json"));
  // The marker has to name the folder where the project ends up, not a place used while it was
  // being made.
  EXPECT_NE(test_support::read_file(place / ".qor/project.json").find(place.string()), std::string::npos);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "work")) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Fresh", "Kitsune"}));  // no scratch folder left

  // Resolving a project with nothing declared leaves nothing unresolved.
  auto resolved = vpm.resolve_project(support::BeneathDir::open_root(support::RootName::named(place)).value());
  ASSERT_TRUE(resolved) << resolved.error().code;
  EXPECT_TRUE(resolved->empty());
}

// A folder the caller holds is filled as it holds it: moved aside and
// another folder put at its name, the held one becomes the project and the
// other keeps what it holds.
TEST(BackendMaterialVpm, FillsTheHeldFolderWhateverStandsAtItsName) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  auto backend = template_backend(dir);
  ASSERT_TRUE(backend);
  BackendMaterialVpm vpm(std::move(backend));
  const fs::path place = dir / "work" / "Kitsune";
  test_support::write_file(place / ".qor/snapshots/s-recovery/manifest.json", "{}");
  // The handle has to be opened before the rename below: it then stays with this folder, while the
  // path comes to mean another one.
  const auto held = support::BeneathDir::open_root(support::RootName::named(place)).value();
  fs::rename(place, dir / "work" / "Kitsune-aside");
  test_support::write_file(place / "Assets/fox.txt", "the fox's own");
  // Taken before the call, so that the later comparison covers whatever create_project might add
  // to or change in the folder now at the name.
  const auto other = test_support::tree_contents(place);
  // Name and handle now disagree: `Kitsune` leads to the fox's folder, `held` to the one moved
  // aside. The handle has to win.
  ASSERT_TRUE(vpm.create_project(support::RootName::named(dir / "work"), "Kitsune", &held));
  EXPECT_TRUE(fs::is_regular_file(dir / "work/Kitsune-aside/ProjectSettings/ProjectVersion.txt"));
  EXPECT_EQ(test_support::tree_contents(place), other);
  // Resolving also goes through the handle, which shows that the held folder works as a project
  // after its move.
  auto resolved = vpm.resolve_project(held);
  ASSERT_TRUE(resolved) << resolved.error().code;
  EXPECT_TRUE(resolved->empty());
}

// A folder whose `.qor` is a link to one outside the project: the template
// fills the folder in, but the marker's folders and the marker are never
// made through the link.
TEST(BackendMaterialVpm, FillsAFolderWithoutFollowingALinkedQorFolder) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  auto backend = template_backend(dir);
  ASSERT_TRUE(backend);
  BackendMaterialVpm vpm(std::move(backend));
  const fs::path place = dir / "work" / "Kitsune";
  // Gives the outside folder some content, so the comparison at the end notices a changed or
  // removed file as well as an added one.
  test_support::write_file(dir / "outside/keep.txt", "the user's own file");
  fs::create_directories(place);
  fs::create_directory_symlink(dir / "outside", place / ".qor");
  const auto before = test_support::tree_contents(dir / "outside");
  auto created = vpm.create_project(support::RootName::named(dir / "work"), "Kitsune", nullptr);
  // A marker that cannot be made fails the whole call, even though the template's files may
  // already be in place.
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message_key, "errors.vpm.templateCopyFailed");
  EXPECT_EQ(test_support::tree_contents(dir / "outside"), before);
}

// Answers each command with success and a fixed fingerprint, and keeps the project path and the
// command for the test to look at.
class OneResultRunner final : public bridge::BridgeCommandRunner {
 public:
  mutable std::vector<std::pair<std::string, bridge::BridgeCommand>> calls;  // the project's path, the command
  bridge::BridgeRunOutcome run(const bridge::BridgeProject& project, const bridge::BridgeCommand& command) const override {
    calls.emplace_back(project.root.path().string(), command);
    bridge::UnityResult result;
    result.status = bridge::UnityResultStatus::succeeded;
    result.data = {{"projectFingerprint", "v1:abc"}};
    return result;
  }
};

TEST(MaterialFingerprintProbe, InspectsByItsOwnCommandId) {
  auto runner = std::make_shared<OneResultRunner>();
  auto context = std::make_shared<bridge::MaterialPipelineContext>();
  context->bridge_runner = runner;
  // A fixed time makes the middle of the command id predictable: `01:02:03.456Z` shows up in it as
  // `01-02-03-456Z`, with colons and dot turned into hyphens.
  context->clock = [] { return std::string("2026-12-18T01:02:03.456Z"); };
  MaterialFingerprintProbe probe(context, "corr-1");
  test_support::TempDir dir;
  const std::string project = (dir / "p").string();
  std::filesystem::create_directories(project);
  EXPECT_EQ(probe.project_fingerprint(project_inspect_request(support::testing::SourceTexts::record(project), "task-7")), "v1:abc");
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].first, project);
  // Only the start is compared, because the id goes on after the last hyphen with a part this test
  // does not pin down.
  EXPECT_TRUE(runner->calls[0].second.command_id.starts_with("project-inspect-2026-12-18T01-02-03-456Z-"));
  // An inspection must leave the project as it is, so the command has to go out as a dry run.
  EXPECT_TRUE(runner->calls[0].second.dry_run);
}

}  // namespace
}  // namespace qor::host::material_vpm_test

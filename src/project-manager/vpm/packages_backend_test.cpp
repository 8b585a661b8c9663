// The packages face over a real backend: fixed answers of the identifier and
// the probes, and each slot reaching its own operation, shown by an outcome
// only that operation gives.

#include "project-manager/vpm/packages_backend.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/vpm_changes_test_util.h"

namespace qor::pm::vpm::packages_backend_test {
namespace {

using testing::param;
using testing::write_file;

// The face is built from a copy of the fixture's backend_, so both work on the same home. The base
// SetUp runs first because the face depends on what it prepares.
class PackagesFace : public testing::ChangesFixture {
 protected:
  void SetUp() override {
    ChangesFixture::SetUp();
    face_ = vpm_packages_backend(backend_);
  }
  std::unique_ptr<VpmPackagesBackend> face_;
};

TEST(PackagesFaceProbes, SameAnswersWhateverTheHomeHolds) {
  testing::Scratch home;
  // The home is a folder that does not exist, which shows that opening a face does not depend on
  // one.
  auto face = open_vpm_packages_backend(named(home / "never-created"));
  ASSERT_TRUE(face);
  // The first round runs without a home folder, the second with a settings file that is not JSON,
  // written at the end of the first. Equal answers in both show that the probes do not read the
  // home.
  for (int round = 0; round < 2; ++round) {
    const auto& f = **face;
    EXPECT_EQ(f.backend_identifier(), "qor-vpm-lib");
    EXPECT_EQ(f.backend_identifier().size(), 11u);
    EXPECT_EQ(f.package_operation_flags(), (std::array<bool, 6>{true, true, true, true, true, true}));
    EXPECT_EQ(f.repository_edit_flags(), (std::array<bool, 3>{true, true, true}));
    EXPECT_EQ(f.repository_lifecycle_flags(), (std::array<bool, 3>{true, true, true}));
    for (bool probe : {f.can_read_repositories(), f.can_register_local_packages(), f.can_read_repository_catalogs(),
                       f.can_read_repository_states(), f.can_read_catalog_v02(), f.can_list_installed_with_updates(),
                       f.can_list_templates()}) {
      EXPECT_TRUE(probe);
    }
    write_file(home / "never-created/settings.json", "not json");
  }
  // By now write_file has created the home itself, so the check is for Repos: neither opening nor
  // probing may make it.
  EXPECT_FALSE(std::filesystem::exists(home / "never-created/Repos"));
}

// One project and one home go through all the steps, so the order counts: packages are installed
// before they are removed, and the catalogs are read while com.r is still registered.
TEST_F(PackagesFace, EachSlotReachesItsOperation) {
  const VpmPackagesBackend& f = *face_;
  const std::vector<PackageRequestV1> a{{"com.a", std::nullopt}};
  // One request gives three installs, because com.a brings in com.b and com.c.
  const std::string chain = "+com.a@1.0.0 +com.b@1.2.0 +com.c@1.0.5";
  EXPECT_EQ(summary(f.preview_changes(project(), a)), chain);
  // The new-project preview of a project that exists previews it as it stands.
  write_file(project() / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  EXPECT_EQ(summary(f.preview_new_project(project(), a, std::nullopt)), chain);
  // A digest that no preview gave is refused, and the project stays unchanged for the real apply
  // that follows.
  EXPECT_EQ(f.apply_changes(project(), a, "0000000000000000").error().code, "qor.vpm.preview_drift");
  const auto digest = f.preview_changes(project(), a)->digest;
  ASSERT_TRUE(f.apply_changes(project(), a, digest));
  ASSERT_TRUE(f.list_installed_packages(project()));
  // The three are com.a and the two packages it brought in.
  EXPECT_EQ(f.list_installed_packages(project())->size(), 3u);
  EXPECT_EQ(f.list_installed_with_updates(project())->packages.size(), 3u);
  EXPECT_EQ(f.preview_removal(project(), {"com.none"}).error().code, "qor.vpm.package_not_installed");
  // Taken before the refused removal below and still accepted after it, since a refusal changes
  // nothing that the digest covers.
  const auto removal = f.preview_removal(project(), {"com.a"});
  ASSERT_TRUE(removal);
  EXPECT_EQ(f.remove_packages(project(), {"com.a"}, "0000000000000000").error().code, "qor.vpm.preview_drift");
  EXPECT_TRUE(f.remove_packages(project(), {"com.a"}, removal->digest));

  EXPECT_EQ(f.catalog_v01(project(), "com.b")->package_id, "com.b");
  EXPECT_EQ(f.catalog_v02(project(), "com.b")->package_id, "com.b");
  EXPECT_EQ(f.repository_catalog("com.none", {}).error().code, "qor.vpm.repo_not_found");
  EXPECT_TRUE(f.repository_catalog(std::nullopt, {"com.a"}));
  EXPECT_TRUE(f.resolve_project(project()));

  // Repositories: listing, states, and the four edits each by its effect.
  ASSERT_EQ(f.list_repositories()->size(), 1u);
  EXPECT_EQ(f.list_repositories()->front().repo_id, "com.r");
  // This addition and the next are meant to fail, so com.r remains the only repository and front()
  // below still refers to it.
  EXPECT_EQ(f.add_remote_repository("http://plain.example/r.json", "P").error().code, "qor.vpm.repo_invalid");
  EXPECT_FALSE(f.add_local_repository(dir_ / "no-such-folder", "L"));
  ASSERT_TRUE(f.disable_repository("com.r"));
  EXPECT_FALSE(f.repository_states()->front().enabled);
  ASSERT_TRUE(f.enable_repository("com.r"));
  EXPECT_TRUE(f.repository_states()->front().enabled);
  // Comparing with false needs a successful result that holds false; an error would fail the
  // check.
  EXPECT_EQ(f.refresh_repository("com.r"), false);
  ASSERT_TRUE(f.remove_repository("com.r"));
  EXPECT_TRUE(f.list_repositories()->empty());
  // After the removal the same call turns into an error, which carries the id it was given as
  // repoId.
  EXPECT_EQ(param(f.refresh_repository("com.r").error(), "repoId"), "com.r");

  write_file(dir_ / "pkg/package.json", R"({"name":"com.registered","version":"1.0.0"})");
  ASSERT_TRUE(f.register_local_package((dir_ / "pkg").string()));
  // The registration is proved by its effect: the package folder's path now stands in the home's
  // settings file.
  EXPECT_NE(testing::read_file(home_ / "settings.json").find(dir_.path().string() + "/pkg"), std::string::npos);

  // Templates: listing and creation in the home's template roots.
  write_file(home_ / "Templates/Avatar/ProjectSettings/ProjectVersion.txt", "v");
  ASSERT_EQ(f.list_templates().size(), 1u);
  // No template is named, yet creation succeeds with the single one in the home.
  auto created = f.create_template_project(named(dir_.path()), "Made", std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, "proj-Made");
  // The managers' project registry of the home: no vcc.liteDb, no projects;
  // a file that is no database is the registry's own error.
  EXPECT_TRUE(f.list_registered_projects()->empty());
  // Replaces the absent registry, which counted as no projects, with an unreadable one, so the
  // same call must now fail.
  write_file(home_ / "vcc.liteDb", "not a database");
  EXPECT_EQ(f.list_registered_projects().error().code, "qor.vpm.project_load_failed");
}

}  // namespace
}  // namespace qor::pm::vpm

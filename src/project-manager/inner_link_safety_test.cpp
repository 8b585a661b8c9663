// A link planted at an inner name of a tree we act in (a project's `.qor` or
// `Packages`, a VPM home's `.qor` or template folder) points at a folder
// outside the tree: every call refuses or skips it, none reads a document
// from there as the tree's own, and the outside folder keeps its files byte
// for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "project-manager/import_copy_plan.h"
#include "project-manager/import_copy_test_util.h"
#include "project-manager/mutation_marker.h"
#include "project-manager/named_test_util.h"
#include "project-manager/project_identity.h"
#include "project-manager/project_inspection.h"
#include "project-manager/project_lock.h"
#include "project-manager/project_state_test_util.h"
#include "project-manager/vpm/change_hold.h"
#include "project-manager/vpm/project_templates.h"
#include "project-manager/vpm/repo_state.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::inner_link_safety_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Every regular file below `folder` with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return out;
}

// A Unity project beside a folder outside it that looks like the inner
// folder a link in the project stands for.
struct Planted {
  test_support::TempDir dir;
  fs::path project = dir / "Project";
  fs::path outside = dir / "outside";

  Planted() {
    write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(outside / "pending-mutation.json", std::string(testing::kMarkerText));
    write_file(outside / "project.json", std::string(testing::kIdentityText));
    write_file(outside / "project.lock", "held by someone else");
    write_file(outside / "vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    write_file(outside / "manifest.json", "{}");
  }
  // `name` in the project, a link to the outside folder.
  void link(const char* name) const { fs::create_directory_symlink(outside, project / name); }
  support::RootName root() const { return support::RootName::named(project); }
};

TEST(InnerLinkSafety, ALinkAtAProjectsInnerFolderIsNeverFollowed) {
  const LockHolder holder = testing::provider_holder();
  struct Case {
    const char* name;
    const char* link;  // the inner name made a link to the outside folder
    std::function<void(const Planted&)> check;
  };
  const Case cases[] = {
      {"the marker at a linked .qor reads as unreadable", ".qor",
       [](const Planted& p) { EXPECT_EQ(read_mutation_marker(p.root()).kind, MutationMarkerState::Kind::unreadable); }},
      {"the identity at a linked .qor reads as unreadable", ".qor",
       [](const Planted& p) {
         EXPECT_EQ(read_project_identity(p.root()).kind, ProjectIdentityState::Kind::unreadable);
       }},
      {"the inspection finds neither marker nor identity behind a linked .qor", ".qor",
       [](const Planted& p) {
         const auto seen = inspect_project_folder(p.root(), {});
         EXPECT_EQ(seen.mutation_status, MutationStatus::unreadable);
         EXPECT_EQ(seen.qor_identity.status, QorIdentityFinding::Status::unreadable);
       }},
      {"the lock is refused at a linked .qor", ".qor",
       [&](const Planted& p) {
         auto lock = acquire_project_lock(p.root(), holder);
         ASSERT_FALSE(lock);
         const auto* io = std::get_if<ProjectLockError::Io>(&lock.error().value);
         ASSERT_NE(io, nullptr);
         EXPECT_EQ(io->error.code, ELOOP);
       }},
      {"the marker is not written into a linked .qor", ".qor",
       [&](const Planted& p) {
         auto marker = write_mutation_marker(p.root(), "material_intake", holder);
         ASSERT_FALSE(marker);
         EXPECT_EQ(marker.error().code, ELOOP);
       }},
      {"the identity is not written into a linked .qor", ".qor",
       [](const Planted& p) {
         auto marked = mark_project_identity(p.root(), "2026-01-01T00:00:00.000Z");
         ASSERT_FALSE(marked);
         EXPECT_EQ(marked.error().code, ELOOP);
       }},
      {"a package change does not hold a project with a linked .qor", ".qor",
       [&](const Planted& p) {
         auto held = vpm::hold_project_change(p.root(), vpm::PACKAGE_CHANGE_MUTATION, holder);
         ASSERT_FALSE(held);
         EXPECT_NE(held.error().find("project lock io error"), std::string::npos) << held.error();
       }},
      {"the inspection reads no manifest behind a linked Packages", "Packages",
       [](const Planted& p) { EXPECT_FALSE(inspect_project_folder(p.root(), {}).manifest_present); }},
      {"an import plan refuses a source whose Packages is a link", "Packages",
       [](const Planted& p) {
         testing::FixedFreeSpace space;
         write_file(p.dir / "vcc.json", R"({"userProjects":[")" + p.project.string() + R"("]})");
         fs::create_directories(p.dir / "out");
         const ImportCopyRequest request{p.root(), support::RootName::named(p.dir / "out"), "Copy",
                                         {(p.dir / "vcc.json").string()}, {}};
         auto plan = plan_import_copy(request, space);
         ASSERT_FALSE(plan);
         EXPECT_EQ(plan.error().guard, ImportGuard::source_invalid);
         EXPECT_FALSE(fs::exists(p.dir / "out/Copy"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planted p;
    p.link(c.link);
    const auto before = files_below(p.outside);
    c.check(p);
    EXPECT_EQ(files_below(p.outside), before);
    EXPECT_TRUE(fs::is_symlink(p.project / c.link));
  }
}

TEST(InnerLinkSafety, ALinkAtAVpmHomesInnerFolderIsNeverFollowed) {
  struct Case {
    const char* name;
    const char* link;  // the home's inner name made a link to the outside folder
    std::function<void(const Named& home, const fs::path& out)> check;
  };
  const Case cases[] = {
      {"the repository state is not written into a linked .qor", ".qor",
       [](const Named& home, const fs::path&) {
         auto written = vpm::write_repo_state(home, {"com.example.repo"});
         EXPECT_FALSE(written);
       }},
      // The home is the other program's: a template it lists through its
      // linked template folder is the one chosen, read and never written.
      {"a template behind a linked template folder is copied, not changed", "VRCTemplates",
       [](const Named& home, const fs::path& out) {
         auto made = vpm::vpm_create_project_from_template(home, named(out), "Made", "Avatar");
         ASSERT_TRUE(made) << made.error().code;
         EXPECT_TRUE(fs::exists(out / "Made/ProjectSettings/ProjectVersion.txt"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const Named home = named(dir / "home");
    const fs::path outside = dir / "outside";
    write_file(outside / "vpm-repo-state.json", "{}");
    write_file(outside / "Avatar/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(outside / "Avatar/Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    write_file(home / "settings.json", "{}");
    fs::create_directory_symlink(outside, home / c.link);
    fs::create_directories(dir / "out");
    const auto before = files_below(outside);
    c.check(home, dir / "out");
    EXPECT_EQ(files_below(outside), before);
  }
}

}  // namespace
}  // namespace qor::pm::inner_link_safety_test

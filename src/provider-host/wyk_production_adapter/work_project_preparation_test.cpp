// Work-project preparation: the exact files, the refusal of an existing
// root, the packages and repositories a line asks for, and the package steps
// against the loopback HTTPS server as every repository.

#include "provider-host/wyk_production_adapter/work_project_preparation.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/repo_subscriptions.h"
#include "provider-host/wyk_production_adapter/vpm_environment.h"
#include "support/digest.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace qor::host::work_project_preparation_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string detail_of(const orchestrator::AppErrorV1& error) { return testing::error_detail(error); }

// The run id is the text the marker file must hold, and the editor version the one
// ProjectVersion.txt must hold. No pins are set, so a test that wants some adds them to the
// returned line.
orchestrator::ProductionRun line_at(const fs::path& root) {
  orchestrator::ProductionRun line;
  line.run_id = "line-1";
  line.editor = {"/editors/2022.3.22f1c1/Editor/Unity", "2022.3.22f1c1"};
  line.project_root = root.string();
  return line;
}

TEST(WorkProjectPreparation, FilesAreWrittenExactly) {
  TempDir dir;
  const fs::path root = dir.path() / "Projects" / "line-1";
  // The test makes neither `Projects` nor `line-1` itself, so success here also means that the
  // folders on the way were made.
  ASSERT_TRUE(host::testing::write_work_project_in_parent(line_at(root)).has_value());
  EXPECT_EQ(TempDir::read(root / "ProjectSettings/ProjectVersion.txt"), "m_EditorVersion: 2022.3.22f1c1\n");
  const std::string manifest = TempDir::read(root / "Packages/manifest.json");
  // Size and digest together pin the manifest to the byte, so an edit to its text, even to its
  // spacing, needs new values here. The prefix check below gives a readable hint where the digest
  // would show only two hex strings.
  EXPECT_EQ(manifest.size(), 1499u);
  EXPECT_EQ(support::sha256_hex(manifest), "78dae16df035c9520260408157453aeba3dff3a98c6ea6a87698e5f31a7ea1b8");
  EXPECT_TRUE(manifest.starts_with("{\n  \"dependencies\": {\n    \"com.unity.test-framework\": \"1.1.29\",\n"));
  EXPECT_EQ(TempDir::read(root / "Packages/vpm-manifest.json"), "{\"dependencies\":{},\"locked\":{}}\n");
  // The marker is the bare run id, without the newline that ends the version file and the VPM
  // manifest.
  EXPECT_EQ(TempDir::read(root / ".qor/wyk-run.txt"), "line-1");
  EXPECT_TRUE(fs::is_directory(root / "Assets"));
  EXPECT_TRUE(fs::is_directory(root / ".qor/bridge"));
  EXPECT_TRUE(fs::is_directory(root / ".qor/snapshots"));
  EXPECT_TRUE(fs::is_regular_file(root / ".qor/project.json"));
}

// A work project lies below the data folder: one named elsewhere, or one
// reached through a link in the data folder, is never made.
TEST(WorkProjectPreparation, AProjectOutsideTheDataFolderIsNotMade) {
  TempDir dir;
  const auto data = support::RootName::named(dir.path() / "data");
  fs::create_directories(dir.path() / "data");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "data/linked");
  // The second place begins with the data folder's path as text but leaves it through `..`, so a
  // plain prefix comparison would let it pass. The third stays inside by its names and leaves only
  // through the link, so it needs the check made while the folders are opened.
  for (const char* place : {"elsewhere/Work", "data/../elsewhere/Work", "data/linked/Work"}) {
    auto refused = write_work_project_files(data, line_at(dir.path() / place));
    ASSERT_FALSE(refused.has_value()) << place;
    EXPECT_EQ(refused.error().code, "qor.wyk_production.project_failed") << place;
    // Opening has to refuse the same places as writing, or a later step could reach a project that
    // preparation would not make.
    EXPECT_FALSE(open_work_project(data, dir.path() / place).has_value()) << place;
  }
  // All three places lead to this one folder, so a single look after the loop shows that none of
  // them left even an empty `Work` behind.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(WorkProjectPreparation, AnythingAtTheRootIsAnExistingProject) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder");
  dir.write("file", "x");
  // The link's target is never created. A check that follows links would find nothing at
  // `dangling` and go on, so the refusal has to look at the name itself.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const char* name : {"folder", "file", "dangling"}) {
    auto refused = host::testing::write_work_project_in_parent(line_at(dir.path() / name));
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().code, "qor.wyk_production.project_exists");
    EXPECT_EQ(detail_of(refused.error()), "Preparation will not overwrite an existing project.");
  }
  // Each kind of root is left as it was: the folder gets no skeleton, the file keeps its text, and
  // nothing is made at the link's target by writing through it.
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  EXPECT_EQ(TempDir::read(dir.path() / "file"), "x");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(WorkProjectPreparation, RequestedPackagesAndRepositories) {
  const auto unpinned = requested_vpm_packages({});
  ASSERT_EQ(unpinned.size(), 2u);
  EXPECT_EQ(unpinned[0].package_id, "com.vrchat.avatars");
  EXPECT_EQ(unpinned[1].package_id, "nadena.dev.modular-avatar");
  // The condition is false only when both optionals are empty, so this one line checks both
  // packages.
  EXPECT_FALSE(unpinned[0].version || unpinned[1].version);
  // The pins are given in reverse, but std::map sorts its keys, so "com.vrchat.avatars" comes
  // before "jp.lilxyzw.liltoon". The count of two also shows that pins replace the defaults:
  // Modular Avatar is not added to them.
  const auto pinned = requested_vpm_packages({{"jp.lilxyzw.liltoon", "1.10.3"}, {"com.vrchat.avatars", "3.7.0"}});
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[0].package_id, "com.vrchat.avatars");
  EXPECT_EQ(pinned[0].version, "3.7.0");
  EXPECT_EQ(pinned[1].package_id, "jp.lilxyzw.liltoon");

  const PreparationRepository modular{"Modular Avatar", "https://vpm.nadena.dev/vpm.json"};
  EXPECT_EQ(preparation_repositories(known_packages(), {}), std::vector<PreparationRepository>{modular});
  // A pin does not always bring a repository: with this one the list is the same as without pins.
  EXPECT_EQ(preparation_repositories(known_packages(), {{"com.vrcfury.vrcfury", "1.0.0"}}),
            std::vector<PreparationRepository>{modular});
  EXPECT_EQ(preparation_repositories(known_packages(), {{"jp.lilxyzw.liltoon", "1.10.3"}}),
            (std::vector<PreparationRepository>{modular, {"lilToon", "https://lilxyzw.github.io/vpm-repos/vpm.json"}}));
}

TEST(WorkProjectPreparation, CancellationComesAfterTheRepositoriesAndBeforeAnyInstall) {
  TempDir dir;
  TempDir server_dir;
  test_support::LoopbackServer server(server_dir.path(), {"vpm.nadena.dev", "lilxyzw.github.io"});
  ASSERT_TRUE(server.ok()) << "the loopback server did not start";
  server.export_environment();
  // Builds a repository with one package in the single version 3.7.0. The version carries no
  // download address, which is enough here because the run has to end before anything is
  // installed.
  auto listing = [](std::string id, std::string url, std::string package) {
    return "{\"id\":\"" + id + "\",\"url\":\"" + url + "\",\"packages\":{\"" + package +
           "\":{\"versions\":{\"3.7.0\":{\"name\":\"" + package + "\",\"version\":\"3.7.0\"}}}}}";
  };
  test_support::write_file(server.files() / "packages/index.json",
                           listing("com.vrchat.repos.official", "https://www.qor.test/packages/index.json",
                                   "com.vrchat.avatars"));
  // Both repository hosts are served from one folder, so the path of each URL picks the file:
  // `/vpm.json` for the Modular Avatar listing and `/vpm-repos/vpm.json` for the lilToon one.
  test_support::write_file(server.files() / "vpm.json",
                           listing("dev.nadena.vpm", "https://vpm.nadena.dev/vpm.json", "nadena.dev.modular-avatar"));
  test_support::write_file(server.files() / "vpm-repos/vpm.json",
                           listing("jp.lilxyzw.vpm-repos", "https://lilxyzw.github.io/vpm-repos/vpm.json",
                                   "jp.lilxyzw.liltoon"));

  const fs::path data = dir.path() / "wyk-production";
  // `Work` lies beside the data folder, not in it. Getting the cancellation as the error therefore
  // also means that no refusal of the place came before it.
  auto line = line_at(dir.path() / "Work");
  // The pin makes the line need a second repository, so the check below covers the fixed one and
  // one that came from a pin.
  line.package_pins = {{"jp.lilxyzw.liltoon", "3.7.0"}};
  ASSERT_TRUE(host::testing::write_work_project_in_parent(line).has_value());
  int polls = 0;
  auto cancelled = install_work_project_packages(
      support::RootName::named(data), line,
      [&]() -> std::expected<void, orchestrator::AppErrorV1> {
        // The callback cancels at its first call. The count then tells whether the error ended the
        // run at once: a second poll would mean that work went on after it.
        ++polls;
        orchestrator::AppErrorV1 error;
        error.code = "qor.task.cancelled";
        return std::unexpected(error);
      },
      {{}, "https://www.qor.test/packages/index.json"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, "qor.task.cancelled");
  EXPECT_EQ(polls, 1);

  // The environment is shared state, so the test takes its lock before opening it and holds it to
  // the end of the test. The package steps have returned by now and need it no more.
  auto held = lock_vpm_environment();
  auto backend = open_vpm_environment(support::RootName::named(data));
  ASSERT_TRUE(backend.has_value());
  auto repos = pm::vpm::vpm_list_repositories(*backend);
  ASSERT_TRUE(repos.has_value());
  std::vector<std::string> urls;
  for (const auto& repo : *repos) {
    // The address is optional; a repository without one is passed over, since only the two known
    // addresses are looked for.
    if (repo.url) urls.push_back(*repo.url);
  }
  EXPECT_NE(std::ranges::find(urls, "https://vpm.nadena.dev/vpm.json"), urls.end());
  EXPECT_NE(std::ranges::find(urls, "https://lilxyzw.github.io/vpm-repos/vpm.json"), urls.end());
  // Still the text the file steps wrote: the repositories were added to the environment, while the
  // project itself was not touched.
  EXPECT_EQ(TempDir::read(dir.path() / "Work/Packages/vpm-manifest.json"), "{\"dependencies\":{},\"locked\":{}}\n");
  EXPECT_FALSE(fs::exists(dir.path() / "Work/Packages/jp.lilxyzw.liltoon"));
}

// The preview's conflict list as the detail shows it: a destructive preview
// without conflicts (a legacy folder to delete) gives "[]"; two excluded
// packages give both, quoted.
TEST(WorkProjectPreparation, ConflictsStopTheInstall) {
  struct Case {
    const char* label;
    std::string modular_avatar_extra;  // members of the Modular Avatar version
    std::string locked;                // the project's locked packages
    std::string list;                  // the detail's list
  };
  // In the second case Modular Avatar wants `a` and `b` at ^2.0.0, while the locked `c` holds both
  // to ^1.0.0, which ends below 2.0.0. No version fits both ranges, so each of the two is a
  // conflict.
  const std::vector<Case> cases = {
      {"destructive alone", R"("legacyFolders":["Assets/OldMA"])", "{}", "[]"},
      {"two conflicts", R"("vpmDependencies":{"a":"^2.0.0","b":"^2.0.0"})",
       R"({"c":{"version":"1.0.0","dependencies":{"a":"^1.0.0","b":"^1.0.0"}},"a":{"version":"1.0.0"},)"
       R"("b":{"version":"1.0.0"}})",
       R"(["a", "b"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TempDir server_dir;
    test_support::LoopbackServer server(server_dir.path(), {"vpm.nadena.dev"});
    ASSERT_TRUE(server.ok()) << "the loopback server did not start";
    server.export_environment();
    // The comma is written only along with extra members, so the JSON stays valid: version("a",
    // "2.0.0", "") gives "2.0.0":{"name":"a","version":"2.0.0"}.
    auto version = [](const std::string& id, const std::string& v, const std::string& extra) {
      return "\"" + v + "\":{\"name\":\"" + id + "\",\"version\":\"" + v + "\"" + (extra.empty() ? "" : "," + extra) +
             "}";
    };
    // The line has no pins and so asks for the avatar SDK and Modular Avatar; both listings must
    // offer their package, or the preview would fail for another reason.
    test_support::write_file(server.files() / "packages/index.json",
                             R"({"id":"com.vrchat.repos.official","url":"https://www.qor.test/packages/index.json",)"
                             R"("packages":{"com.vrchat.avatars":{"versions":{)" +
                                 version("com.vrchat.avatars", "3.7.0", "") + "}}}}");
    // `a` and `b` are offered at 2.0.0, so the stop comes from the locked ranges and not from a
    // dependency that cannot be found.
    test_support::write_file(server.files() / "vpm.json",
                             R"({"id":"dev.nadena.vpm","url":"https://vpm.nadena.dev/vpm.json","packages":{)"
                             R"("nadena.dev.modular-avatar":{"versions":{)" +
                                 version("nadena.dev.modular-avatar", "1.9.0", c.modular_avatar_extra) +
                                 R"(}},"a":{"versions":{)" + version("a", "2.0.0", "") +
                                 R"(}},"b":{"versions":{)" + version("b", "2.0.0", "") + "}}}}");
    // A line's work project lies in the data folder.
    auto line = line_at(dir.path() / "wyk-production/Work");
    ASSERT_TRUE(host::testing::write_work_project_in_parent(line).has_value());
    // Both writes have to follow the file steps, which refuse an existing root. The first gives
    // the legacy folder something to lose, the second replaces the empty VPM manifest with the
    // locked packages of the case.
    dir.write("wyk-production/Work/Assets/OldMA/x.txt", "old");
    dir.write("wyk-production/Work/Packages/vpm-manifest.json", R"({"dependencies":{},"locked":)" + c.locked + "}");
    // The cancel check lets the run go on, so what stops it has to be the preview.
    auto stopped = install_work_project_packages(
        support::RootName::named(dir.path() / "wyk-production"), line, [] { return std::expected<void, orchestrator::AppErrorV1>{}; },
        {{}, "https://www.qor.test/packages/index.json"});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, "qor.wyk_production.dependencies_conflict");
    EXPECT_EQ(detail_of(stopped.error()), "Package preparation needs explicit conflict handling: " + c.list);
    // The refusal comes before the apply, so the legacy folder is still there and the new package
    // is not.
    EXPECT_EQ(TempDir::read(dir.path() / "wyk-production/Work/Assets/OldMA/x.txt"), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "wyk-production/Work/Packages/nadena.dev.modular-avatar"));
  }
}

}  // namespace
}  // namespace qor::host::work_project_preparation_test

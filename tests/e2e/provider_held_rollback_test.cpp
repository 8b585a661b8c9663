// What comes after a material run's steps acts on the project the run held,
// through the real provider with the stand-in editor, with the project's
// name made to lead elsewhere as an unlucky user would:
// - `Kitsune` is a link to `Kitsune.real`, pointed at the user's other
//   project `Fox` during the package's install: the run's rollback puts
//   `Kitsune.real` back, `Fox` keeps every byte and inode, and once the link
//   leads back the user's own rollback succeeds too;
// - the provider killed in a run, a backup of the project made before the
//   run put at its name, then a start: the settle leaves the backup as it
//   is, and once the project is back the user's rollback succeeds;
// - a record of ours beside the VPM settings that cannot be read stands in
//   the way of no later run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "material_road.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/tree_contents.h"

namespace qor::e2e::provider_held_rollback_test {
namespace {

namespace fs = std::filesystem;
using namespace material_road;
using test_support::read_file;
using test_support::write_file;

// The home of ours offline: no listing of the package service.
constexpr const char* kOfflineHome = R"({"userRepos":[],"hideOfficialRepo":true,"hideCuratedRepo":true})";
constexpr const char* kVpmManifest = R"({"dependencies":{},"locked":{}})";

// The user's files of a project: everything but what the run and the
// editor keep beside them (`.qor`, the editor's `Library` and `Temp`).
std::map<std::string, std::string> users_files(const fs::path& project) {
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : test_support::tree_contents(project))
    if (!name.starts_with(".qor") && !name.starts_with("Library") && !name.starts_with("Temp")) out[name] = bytes;
  return out;
}

// Makes `root` the user's other project, a Unity project of its own.
void make_fox(const fs::path& fox) {
  for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
    write_file(fox / "Packages" / "com.nw-d.qor" / script, "// entry\n");
  write_file(fox / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(fox / "Packages" / "vpm-manifest.json", "{ \"dependencies\": {}, \"locked\": {} }\n");
  write_file(fox / "Packages" / "manifest.json", R"({"dependencies":{"com.fox":"1.0.0"}})");
  write_file(fox / "Assets" / "Fox" / "fur.txt", "the fox's own fur\n");
}

void prepare(const Workspace& w) {
  write_file(w.project() / "Packages" / "manifest.json", R"({"dependencies":{}})");
  write_file(w.project() / "Packages" / "vpm-manifest.json", kVpmManifest);
  write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
}

std::string rollback(MaterialSession& s, const std::string& id, const std::string& task) {
  const std::string started =
      s.ask(id, "production.recover",
            R"(,"commandId":")" + id + R"(","params":{"decision":"rollback","decisionId":")" + id + R"(","taskId":")" +
                task + "\"}");
  const std::string recovery = member(started, "taskId");
  EXPECT_FALSE(recovery.empty()) << started;
  return recovery.empty() ? started : s.completion(recovery);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProviderHeldRollback, AProjectReachedThroughALinkIsRolledBackWhereverTheLinkLeads) {
  Workspace w;
  prepare(w);
  const fs::path real = w.root() / "work" / "Kitsune.real";
  fs::rename(w.project(), real);
  fs::create_directory_symlink(real, w.project());
  const fs::path fox = w.root() / "work" / "Fox";
  make_fox(fox);
  const auto fox_before = test_support::tree_contents(fox);
  const auto fox_inodes = test_support::tree_inodes(fox);
  const auto real_before = users_files(real);

  RunOptions options = w.options();
  options.env["QOR_TEST_HOLD_FOLDER"] = (w.root() / "holds").string();
  MaterialSession s(options);
  const auto [plan, material_plan] = s.plan(w, "local_reusable_vpm");
  ASSERT_FALSE(plan.empty());
  std::string done;
  {
    test_support::FifoHold hold(w.root() / "holds" / "vpm-staging-opened");
    const std::string task = s.confirm(plan, "continue");
    ASSERT_FALSE(task.empty());
    ASSERT_TRUE(hold.reached()) << "the run never came to the package's install";
    fs::remove(w.project());
    fs::create_directory_symlink(fox, w.project());
    hold.release();
    done = s.completion(task);
    EXPECT_TRUE(has(done, R"("state":"failed","payload":{"schemaVersion":1,"code":"qor.material.project_replaced")"))
        << done;
    const std::string record = s.ask("b1", "production.getBuildRecord",
                                     R"(,"params":{"buildRecordId":"material-)" + material_plan + "\"}");
    EXPECT_TRUE(has(record, R"("restoreAttempted":true,"restoreSucceeded":true)")) << record;

    // The held folder is as it was before the run; the other project was
    // never touched.
    EXPECT_EQ(users_files(real), real_before);
    EXPECT_EQ(test_support::tree_contents(fox), fox_before);
    EXPECT_EQ(test_support::tree_inodes(fox), fox_inodes);

    // The link leads back: the user's rollback acts on the held project.
    fs::remove(w.project());
    fs::create_directory_symlink(real, w.project());
    const std::string back = rollback(s, "r1", task);
    EXPECT_TRUE(has(back, R"("state":"succeeded","payload":{"recovered":"rollback","restored":true)")) << back;
  }
  EXPECT_EQ(users_files(real), real_before);
  EXPECT_EQ(read_file(real / "Packages" / "vpm-manifest.json"), kVpmManifest);
  EXPECT_EQ(test_support::tree_contents(fox), fox_before);
  EXPECT_EQ(test_support::tree_inodes(fox), fox_inodes);
}

TEST(ProviderHeldRollback, ARestartSettlesOnlyTheProjectTheRunHeld) {
  Workspace w;
  prepare(w);
  write_file(w.project() / "Assets" / "mine.txt", "the user's own file");
  const fs::path backup = w.root() / "work" / "Kitsune-backup";
  const fs::path aside = w.root() / "work" / "Kitsune-aside";
  RunOptions options = w.options();
  options.env["QOR_TEST_HOLD_FOLDER"] = (w.root() / "holds").string();
  std::string task;
  std::map<std::string, std::string> before;
  {
    MaterialSession s(options);
    const auto [plan, material_plan] = s.plan(w, "local_reusable_vpm");
    ASSERT_FALSE(plan.empty());
    before = users_files(w.project());
    // The user's backup, made before the run as `cp -a` makes it.
    fs::copy(w.project(), backup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    test_support::FifoHold hold(w.root() / "holds" / "vpm-package-registered");
    task = s.confirm(plan, "continue");
    ASSERT_FALSE(task.empty());
    ASSERT_TRUE(hold.reached()) << "the run never registered its package";
    ASSERT_EQ(::kill(s.run.pid(), SIGKILL), 0);
    s.run.wait();
    kill_standin_runs(w.project());
  }
  // The backup put at the project's name while the provider is stopped.
  fs::rename(w.project(), aside);
  fs::rename(backup, w.project());
  const auto backup_files = test_support::tree_contents(w.project());
  const auto backup_inodes = test_support::tree_inodes(w.project());

  MaterialSession s(options);
  const std::string got = s.ask("t1", "task.get", R"(,"params":{"taskId":")" + task + "\"}");
  EXPECT_TRUE(has(got, R"("code":"qor.task.interrupted")")) << got;
  EXPECT_EQ(test_support::tree_contents(w.project()), backup_files);
  EXPECT_EQ(test_support::tree_inodes(w.project()), backup_inodes);

  // The project back at its name: the run's snapshot is still named.
  fs::rename(w.project(), backup);
  fs::rename(aside, w.project());
  const std::string back = rollback(s, "r1", task);
  EXPECT_TRUE(has(back, R"("state":"succeeded","payload":{"recovered":"rollback","restored":true)")) << back;
  EXPECT_EQ(users_files(w.project()), before);
  EXPECT_EQ(test_support::tree_contents(backup), backup_files);
  EXPECT_EQ(test_support::tree_inodes(backup), backup_inodes);
}

TEST(ProviderHeldRollback, ADamagedRecordOfOursBlocksNoLaterRun) {
  Workspace w;
  prepare(w);
  MaterialSession s(w);
  const auto [first, first_plan] = s.plan(w, "local_reusable_vpm");
  const std::string one = s.completion(s.confirm(first, "continue"));
  ASSERT_TRUE(has(one, R"("state":"succeeded")")) << one;
  const fs::path records = w.root() / "data" / "vpm-env" / "qor-package-origins";
  std::vector<fs::path> spoilt;
  for (const auto& entry : fs::directory_iterator(records)) {
    write_file(entry.path(), R"({"schemaVersion":1,"packageId":)");
    spoilt.push_back(entry.path());
  }
  ASSERT_EQ(spoilt.size(), 1u);

  // The same source again, into a project of its own.
  const fs::path two = w.root() / "work" / "Two";
  fs::copy(w.project(), two, fs::copy_options::recursive);
  fs::remove_all(two / ".qor");
  const std::string inspected =
      s.ask("i2", "production.startInspection",
            R"(,"commandId":"insp-2","params":{"sourceFolder":")" + w.source().string() + R"(","projectRoot":")" +
                two.string() + R"(","artifactOutputRoot":")" + (w.root() / "artifacts").string() +
                R"(","projectId":"proj-2"})");
  const std::string planned =
      s.ask("p2", "production.requestPlan", R"(,"commandId":"plan-2","params":{"inspectionId":")" +
                                                member(inspected, "inspectionId") + R"(","mode":"local_reusable_vpm"})");
  const std::string second = member(planned.substr(planned.rfind("\"planId\"")), "planId");
  const std::string task =
      member(s.ask("c2", "production.confirmPlan",
                   R"(,"commandId":"go-2","params":{"planId":")" + second + R"(","riskChoice":"continue","observedRevision":4})"),
             "taskId");
  ASSERT_FALSE(task.empty());
  const std::string done = s.completion(task);
  EXPECT_TRUE(has(done, R"("state":"succeeded")")) << done;
  // The damaged record is kept aside, under a name no reader takes.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(records)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], spoilt[0].filename().string());
  EXPECT_TRUE(names[1].starts_with(names[0] + ".unreadable-")) << names[1];
  EXPECT_EQ(read_file(records / names[1]), R"({"schemaVersion":1,"packageId":)");
}

}  // namespace
}  // namespace qor::e2e::provider_held_rollback_test

// A material run holds its project by the project lock, and every step of it
// acts in the folder the lock opened. Through the real provider with the
// stand-in editor, the project is swapped at a named step of the run, as an
// unlucky user would: the held project `Kitsune` renamed aside, and the
// user's other project `Fox` renamed to `Kitsune`. The run fails as
// replaced, and every file of `Fox` is what it was, down to its inode; a
// rollback puts back only the folder that was held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "material_road.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/tree_contents.h"

namespace qor::e2e::provider_project_swap_test {
namespace {

namespace fs = std::filesystem;
using namespace material_road;
using test_support::read_file;
using test_support::write_file;

// The home of ours offline: no listing of the package service.
constexpr const char* kOfflineHome = R"({"userRepos":[],"hideOfficialRepo":true,"hideCuratedRepo":true})";

struct Swap {
  std::string name;
  std::string mode;   // the plan's entry mode
  std::string point;  // the provider's hold where the swap is made
};

TEST(ProviderProjectSwap, ARunWhoseProjectWasReplacedWritesNothingIntoTheFolderAtItsName) {
  const std::vector<Swap> swaps = {
      // After the package is registered, before its preview and install.
      {"local VPM install", "local_reusable_vpm", "vpm-package-registered"},
      // After the editor's fingerprint was read, before the import extracts.
      {"direct import", "direct_unity_package", "material-fingerprint-learned"},
      // After the lock, before the drift check and the snapshot.
      {"snapshot", "direct_unity_package", "material-run-started"},
      // After the guard's lock, before its pending-mutation marker.
      {"mutation marker", "direct_unity_package", "project-guard-locked"},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    Workspace w;
    write_file(w.project() / "Packages" / "manifest.json", R"({"dependencies":{}})");
    write_file(w.project() / "Packages" / "vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
    // The user's other project, a Unity project of its own.
    const fs::path fox = w.root() / "work" / "Fox";
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
      write_file(fox / "Packages" / "com.nw-d.qor" / script, "// entry\n");
    write_file(fox / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(fox / "Packages" / "vpm-manifest.json", "{ \"dependencies\": {}, \"locked\": {} }\n");
    write_file(fox / "Packages" / "manifest.json", R"({"dependencies":{"com.fox":"1.0.0"}})");
    write_file(fox / "Assets" / "Fox" / "fur.txt", "the fox's own fur\n");
    write_file(fox / "UserSettings" / "Layouts.dwlt", "fox layout\n");
    const auto fox_before = test_support::tree_contents(fox);
    const auto fox_inodes = test_support::tree_inodes(fox);

    RunOptions options = w.options();
    options.env["QOR_TEST_HOLD_FOLDER"] = (w.root() / "holds").string();
    MaterialSession s(options);
    const auto [plan, material_plan] = s.plan(w, swap.mode);
    ASSERT_FALSE(plan.empty());
    test_support::FifoHold hold(w.root() / "holds" / swap.point);
    const std::string task = s.confirm(plan, "continue");
    ASSERT_FALSE(task.empty());
    ASSERT_TRUE(hold.reached()) << "the run never came to " << swap.point;
    const fs::path aside = w.root() / "work" / "Kitsune-aside";
    fs::rename(w.project(), aside);
    fs::rename(fox, w.project());
    hold.release();

    const std::string done = s.completion(task);
    EXPECT_NE(done.find(R"("state":"failed","payload":{"schemaVersion":1,"code":"qor.material.project_replaced")"),
              std::string::npos)
        << done;
    EXPECT_EQ(test_support::tree_contents(w.project()), fox_before);
    EXPECT_EQ(test_support::tree_inodes(w.project()), fox_inodes);
    // The held project keeps the user's files; a rollback put back only it.
    EXPECT_EQ(read_file(aside / "Assets" / "Old" / "a.txt"), "before the run\n");
    EXPECT_EQ(read_file(aside / "Packages" / "vpm-manifest.json"), R"({"dependencies":{},"locked":{}})");
    EXPECT_FALSE(fs::exists(aside / "Assets" / "Kitsune"));
  }
}

}  // namespace
}  // namespace qor::e2e::provider_project_swap_test

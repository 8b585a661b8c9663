// The editor hand-off on the system handles with the stand-in editor as the
// editor: it is opened detached, announces itself, and is collected when it
// ends; a handshake it left behind no longer counts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "orchestrator/process/process_identity.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/editor_handoff.h"

namespace qor::bridge::editor_handoff_standin_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using testing::TempDir;

// A work project with the production scripts' release file (the writer of
// the handshake) and an interactive.json for the stand-in.
fs::path project(const TempDir& dir, const std::string& interactive = "{}") {
  const fs::path root = dir.path() / "My Project";
  const fs::path release = root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk" / "WykProductionEntryPoint.Release.cs";
  fs::create_directories(release.parent_path());
  std::ofstream(release) << "// release\n";
  fs::create_directories(root / ".qor" / "standin");
  std::ofstream(root / ".qor" / "standin" / "interactive.json") << interactive;
  return root;
}

// Whether /proc still lists `pid` in any state (a zombie included).
bool listed(std::uint32_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

bool gone_within(std::uint32_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (listed(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !listed(pid);
}

TEST(EditorHandoffStandinTest, OpenWaitAndReap) {
  TempDir dir;
  const fs::path root = project(dir);
  ::setenv("GITHUB_TOKEN", "secret", 1);
  const auto host = new_shared_bridge_context();
  const std::uint64_t requested = orchestrator::process_clock_now();
  const auto pid = host->open_editor(testing::standin_program().string(), root);
  ::unsetenv("GITHUB_TOKEN");
  ASSERT_TRUE(pid) << pid.error().display();

  const auto handshake = host->wait_for_editor_handshake(testing::open_test_root(root), {30, 0}, {testing::standin_program(), requested});
  ASSERT_TRUE(handshake) << handshake.error().display();
  EXPECT_EQ(handshake->pid, *pid);
  EXPECT_EQ(handshake->schema_version, "1.0");
  EXPECT_EQ(handshake->editor_version, "2022.3.22f1");
  EXPECT_EQ(host->focus_editor(*pid), "editor_window_not_found");

  // Started with the project alone, without the credential variables.
  const auto runs = support::json::parse(testing::read_file(root / ".qor" / "standin" / "runs.jsonl"));
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)["args"], Value::array({"-projectPath", root.string()}));
  EXPECT_EQ((*runs)["credentials"], Value::array());

  std::ofstream(root / ".qor" / "standin" / "quit") << "";
  EXPECT_TRUE(gone_within(*pid, std::chrono::seconds(20))) << "the ended editor is still listed (a zombie?)";
  // What it left behind names a process that has ended.
  const auto polled = host->poll_editor_handshake(testing::open_test_root(root), {testing::standin_program(), std::nullopt});
  ASSERT_TRUE(polled);
  EXPECT_EQ(*polled, std::nullopt);
  EXPECT_TRUE(fs::exists(editor_handshake_path(root)));
}

TEST(EditorHandoffStandinTest, AStaleHandshakeIsNotTaken) {
  TempDir dir;
  const fs::path root = project(dir, R"({"handshake": "stale", "untilQuit": true})");
  const auto host = new_shared_bridge_context();
  const auto pid = host->open_editor(testing::standin_program().string(), root);
  ASSERT_TRUE(pid) << pid.error().display();
  // The stale handshake appears at once; the wait ignores it to the end.
  const auto waited =
      host->wait_for_editor_handshake(testing::open_test_root(root), {1, 500'000'000}, {testing::standin_program(), std::nullopt});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(),
            "editor handshake did not arrive within 1.5s; process state is unknown and never guessed");
  const auto stale = parse_editor_handshake(testing::read_file(editor_handshake_path(root)));
  ASSERT_TRUE(stale);
  EXPECT_NE(stale->pid, *pid);
  std::ofstream(root / ".qor" / "standin" / "quit") << "";
  EXPECT_TRUE(gone_within(*pid, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qor::bridge::editor_handoff_standin_test

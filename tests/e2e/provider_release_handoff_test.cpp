// The release hand-off through the real wyk provider with the stand-in
// editor configured as the production editor: the first hand-off starts it
// and waits for its handshake, the next one finds it open, and once it has
// quit its handshake is stale and a new editor is started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"
#include "tests/support/temp_dir.h"
#include "wire_lines.h"

namespace qor::e2e::provider_release_handoff_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

std::string request(const std::string& id, const std::string& method) {
  return wire_lines::Frames{}.request(id, method, R"(,"params":{"buildId":"b-1"})");
}

std::size_t runs(const fs::path& work) {
  const std::string text = read_file(work / ".qor/standin/runs.jsonl");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Asks the running stand-in to quit and waits until its handshake names a
// process that is gone.
void quit_editor(const fs::path& work) {
  const std::string handshake = read_file(work / ".qor/bridge/handshake.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(handshake, m, std::regex(R"("pid":\s*([0-9]+))"))) << handshake;
  write_file(work / ".qor/standin/quit", "");
  const fs::path proc = "/proc/" + m[1].str();
  for (int i = 0; i < 1000 && fs::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(fs::exists(proc));
  fs::remove(work / ".qor/standin/quit");
}

TEST(ProviderReleaseHandoff, StartsTheEditorOnceAndAgainWhenItHasGone) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const fs::path editor = root / "editors/2022.3.22f1/Editor/Unity";
  fs::create_directories(editor.parent_path());
  fs::copy_file(bin_dir() / "unity-standin", editor);
  write_file(editor.string() + ".version-resource.json", R"({"strings":{"040904b0":{"ProductVersion":"2022.3.22f1"}}})");
  const fs::path work = root / "work";
  write_file(work / "Packages/com.nw-d.qor/Editor/Wyk/WykProductionEntryPoint.Release.cs", "// release\n");
  write_file(work / ".qor/standin/interactive.json", R"({"untilQuit":true})");
  write_file(root / "data/production/records/b-1.json",
             R"({"schemaVersion":"0.3","buildId":"b-1","status":"succeeded","projectId":"p-1",)"
             R"("unityEditorVersion":"2022.3.22f1"})");

  ProgramRun run("qor_wyk_provider", {.args = {"--database", (root / "journal/tasks.db").string()},
                                      .env = {{"HOME", root.string()},
                                              {"XDG_DATA_HOME", (root / "xdg").string()},
                                              {"QOR_PROVIDER_DATA", (root / "data").string()},
                                              {"QOR_WAREHOUSE_ROOT", (root / "warehouse").string()},
                                              {"QOR_UNITY_EDITOR", editor.string()},
                                              {"QOR_PROJECT_ROOT", work.string()}}});
  ResponseLines lines(run);
  const auto completion = [&](const std::string& id, const std::string& method) {
    const std::string accepted = lines.answer(id, request(id, method));
    std::smatch m;
    EXPECT_TRUE(std::regex_search(accepted, m, std::regex(R"("taskId":"([^"]+)\")"))) << accepted;
    const std::string done = lines.wait_for(R"("taskId":")" + m[1].str() + R"(","revision":4)");
    return wire_lines::masked_times(done.substr(done.find(R"("kind":"task.completed")")));
  };
  const std::string value = R"({"schemaVersion":"0.2","buildId":"b-1","projectId":"p-1","editor":{"exePath":")" +
                            editor.string() + R"(","version":"2022.3.22f1"},"occurredAt":"T"})";

  EXPECT_EQ(completion("1", "release.openForHandoff"),
            R"("kind":"task.completed","state":"succeeded","payload":)" + value + "}}");
  EXPECT_EQ(runs(work), 1u);
  // A live handshake: no second editor.
  EXPECT_EQ(completion("2", "release.openForInspection"),
            R"("kind":"task.completed","state":"succeeded","payload":{"schemaVersion":"0.2","operation":)"
            R"("release.openForInspection",)" + value.substr(std::string(R"({"schemaVersion":"0.2",)").size()) + "}}");
  EXPECT_EQ(runs(work), 1u);
  // Its editor gone, the handshake left behind counts for nothing.
  quit_editor(work);
  EXPECT_EQ(completion("3", "release.openForHandoff"),
            R"("kind":"task.completed","state":"succeeded","payload":)" + value + "}}");
  EXPECT_EQ(runs(work), 2u);
  quit_editor(work);
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
}  // namespace qor::e2e::provider_release_handoff_test

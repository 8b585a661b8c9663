// The bridge runner against the stand-in editor: a real process group, real
// files, the real process runner.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/json/json.h"
#include "support/text.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/bridge_test_util.h"
#include "tests/support/standin_hold.h"
#include "unity-bridge/log_watch.h"

namespace qor::bridge::bridge_runner_standin_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Without QOR_BIN_DIR the path is relative, so it then depends on the directory the tests are
// started from.
fs::path standin_editor() {
  const char* bin = std::getenv("QOR_BIN_DIR");
  return fs::path(bin ? bin : "bin") / "unity-standin";
}

// A process that has ended but has not been reaped still has a /proc entry, with state Z, and
// counts as gone here. That matters for a killed grandchild, which may wait for another process to
// reap it.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last ')' marks its end. In "12 (a) b) S 1" the state letter S is two characters after that
  // one.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct Project {
  test_support::TempDir dir;
  BridgeRunner runner;
  support::BeneathDir folder = testing::open_test_root(dir.path());
  BridgeProject project{"p1", folder};
  Project() {
    runner.editor_path = standin_editor();
    runner.time_limit = {60, 0};
    runner.process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
  }
  fs::path standin() const { return dir.path() / ".qor" / "standin"; }
  void scenario(const std::string& json) const {
    fs::create_directories(standin());
    std::ofstream(standin() / "scenario.json") << json;
  }
  void install_package() const {
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"}) {
      const fs::path file = dir.path() / "Packages" / "com.nw-d.qor" / script;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "// entry\n";
    }
  }
  std::vector<support::json::Value> runs() const {
    std::vector<support::json::Value> out;
    std::ifstream in(standin() / "runs.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(*support::json::parse(line));
    return out;
  }
};

// The defaults suit the core entry point; production operations pass schema 5 and their own
// operation.
BridgeCommand command_of(std::string id, std::uint8_t schema = 1,
                         BridgeOperation op = BridgeOperation::inspect_project) {
  BridgeCommand c;
  c.schema_version = schema;
  c.command_id = std::move(id);
  c.operation = op;
  c.project_id = "p1";
  c.dry_run = op == BridgeOperation::inspect_project;  // the package refuses a read-only change
  return c;
}

TEST(BridgeRunnerStandinTest, OutcomesOfRealRuns) {
  struct Case {
    const char* name;
    const char* scenario;  // "" : none, the package answers
    bool package;
    const char* outcome;  // "succeeded"/"failed": the result's status; else the failure text
  };
  // The cases separate exit code from result file. A readable result wins over exit code 1, giving
  // "failed" from its status; without a file, exit 1 gives exit_status and exit 0 gives
  // result_missing. The text "{}" is found but lacks the required members, so it ends as
  // result_invalid.
  const std::vector<Case> cases = {
      {"the package succeeds", "", true, "succeeded"},
      {"no package: exit 1, no result", "", false, "Unity exited unsuccessfully (Some(1))"},
      {"exit 1 with a valid result", R"({"result":{"status":"failed"},"exitCode":1})", false, "failed"},
      {"exit 1 without", R"({"exitCode":1})", false, "Unity exited unsuccessfully (Some(1))"},
      {"exit 0 without", R"({"exitCode":0})", false, "Unity did not write a bridge result"},
      {"an empty object", R"({"result":"{}"})", false, "Unity wrote an invalid bridge result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    if (*c.scenario) p.scenario(c.scenario);
    if (c.package) p.install_package();
    // Each case has a fresh project, so no request, result or scenario carries over.
    const auto outcome = p.runner.run(p.project, command_of("c1"));
    // Lowercasing turns the display name "Succeeded" into the "succeeded" of the table.
    const std::string got = outcome ? support::to_ascii_lowercase(unity_result_status_display_name(outcome->status))
                                    : display_unity_run_failure(outcome.error());
    EXPECT_EQ(got, c.outcome);
  }
}

// A process killed by a signal has no exit code. The runner treats that as a failing end, and the
// text shows None where an ordinary exit shows Some(1).
TEST(BridgeRunnerStandinTest, DeathBySignal) {
  Project p;
  p.scenario(R"({"signal":9})");
  const auto outcome = p.runner.run(p.project, command_of("c1"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, UnityRunFailureKind::exit_status);
  EXPECT_EQ(display_unity_run_failure(outcome.error()), "Unity exited unsuccessfully (None)");
}

// The planted result is valid and carries the same command id, so only its deletion before the
// start keeps it from being returned as a success.
TEST(BridgeRunnerStandinTest, StaleResultGoneAndRequestKept) {
  Project p;
  p.scenario(R"({"exitCode":0})");
  // The runner creates this folder itself, but only once it runs, and the old result has to be
  // there before that.
  fs::create_directories(p.dir.path() / ".qor" / "bridge");
  std::ofstream(bridge_result_path(p.dir.path(), "c1"))
      << R"({"schemaVersion":1,"commandId":"c1","status":"succeeded","changedPaths":[],"diagnostics":[]})";
  const auto command = command_of("c1");
  const auto outcome = p.runner.run(p.project, command);
  ASSERT_FALSE(outcome.has_value());
  // Exit 0 with no file gives result_missing; a nonzero exit would give exit_status instead.
  EXPECT_EQ(outcome.error().kind, UnityRunFailureKind::result_missing);
  EXPECT_EQ(testing::read_file(bridge_request_path(p.dir.path(), "c1")), encode_bridge_command(command));
}

TEST(BridgeRunnerStandinTest, CredentialsNeverReachTheEditor) {
  Project p;
  p.install_package();
  ::setenv("GITHUB_TOKEN", "ghp_secret", 1);
  // The variable is removed straight after the run, ahead of the first ASSERT, since a failing
  // ASSERT returns from the test and would leave it set for later ones.
  const auto outcome = p.runner.run(p.project, command_of("c1"));
  ::unsetenv("GITHUB_TOKEN");
  ASSERT_TRUE(outcome.has_value());
  const auto runs = p.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["credentials"], support::json::Value::array());
  // The core command line has 10 arguments. Production mode would add "-logFile" and its path,
  // making 12 for an operation that keeps the batch flags.
  EXPECT_EQ(runs[0]["args"].size(), 10u);
}

// The identifier is checked before any path is built or folder created, so a refused one leaves
// neither a bridge folder nor a run record.
TEST(BridgeRunnerStandinTest, InvalidIdentifierStartsNoEditor) {
  for (const char* id : {"a/b", ""}) {
    SCOPED_TRACE(id);
    Project p;
    p.install_package();
    const auto outcome = p.runner.run(p.project, command_of(id));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), UnityRunFailure::bridge_io("invalid identifier"));
    EXPECT_FALSE(fs::exists(p.dir.path() / ".qor" / "bridge"));
    EXPECT_TRUE(p.runs().empty());
  }
}

TEST(BridgeRunnerStandinTest, AHungEditorAndItsGrandchildAreStopped) {
  struct Case {
    const char* name;
    bool by_hook;
    UnityRunFailureKind kind;
  };
  // Both ways of stopping share one scenario, whose 600000 ms sleep leaves the limit or the hook
  // to end the run.
  for (const Case c : {Case{"time limit", false, UnityRunFailureKind::timed_out},
                       Case{"hook", true, UnityRunFailureKind::cancelled}}) {
    SCOPED_TRACE(c.name);
    Project p;
    // The hook waits for the grandchild, however slowly a loaded machine
    // starts the editor; the limit does not wait.
    p.runner.time_limit = {c.by_hook ? 120u : 2u, 0};
    p.scenario(R"({"grandchild":true,"sleepMs":600000})");
    const auto started = std::chrono::steady_clock::now();
    // The hook is called on this thread at each poll, so it can use the test's locals by
    // reference. In the time limit case the first operand is false and it never asks for a stop.
    const auto outcome = run_bridge_command(p.runner, p.project, command_of("c1"), [&] {
      return c.by_hook && fs::exists(p.standin() / "grandchild.pid") &&
             std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind);
    // Every process the run started is gone: the editor, once it recorded
    // itself, and the grandchild, once it was forked (always, for the hook).
    const std::string grandchild = testing::read_file(p.standin() / "grandchild.pid");
    if (c.by_hook) {
      ASSERT_FALSE(grandchild.empty());
    }
    if (!grandchild.empty()) {
      EXPECT_FALSE(process_alive(std::stoi(grandchild)));
    }
    for (const auto& run : p.runs()) EXPECT_FALSE(process_alive(run["pid"].get<pid_t>()));
  }
}

// Runs the editor in step with the log reader. Six lines need five holds between them plus one
// before the exit, so holds[0] guards the second line and holds[5] the exit. Without them the
// editor could write several lines between two polls and stages would be skipped.
TEST(BridgeRunnerStandinTest, LiveLogClimbsInOrder) {
  Project p;
  // Production mode is what passes a log file to the editor; the watch has nothing to follow
  // without it.
  p.runner.production = true;
  // Each line after the first, and the editor's exit, waits until a poll has
  // read the line before it.
  const std::vector<std::string> lines = {"LICENSE SYSTEM [2026] Start", "[Package Manager] Resolving packages",
                                          "Start importing Assets/a.fbx using Guid(1)",
                                          "Begin MonoManager ReloadAssembly", "[QOR] stage=bridge",
                                          "[QOR] stage=finishing"};
  using support::json::Value;
  std::vector<test_support::StandinHold> holds;
  Value log = Value::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Value entry = Value::object();
    entry["line"] = lines[i];
    // The first line has no hold, as nothing has to be read before it.
    if (i > 0) {
      holds.emplace_back(p.dir.path() / ("line-" + std::to_string(i)));
      entry["until"] = (p.dir.path() / ("line-" + std::to_string(i))).string();
    }
    log.push_back(entry);
  }
  holds.emplace_back(p.dir.path() / "exit");
  Value scenario = Value::object();
  scenario["log"] = log;
  scenario["result"] = support::json::parse(R"({"status":"succeeded"})").value();
  scenario["holds"] = Value::array({support::json::parse(holds.back().entry("exit")).value()});
  p.scenario(support::json::write_compact(scenario));
  // The watch starts before the editor, so its first poll finds no log and yields `starting`.
  auto watch = new_unity_log_watch(p.folder, "c1", std::nullopt, support::new_system_clock());
  std::vector<UnityLogStage> seen = {poll_unity_log(watch).stage};
  bool project_held = false;  // an editor that runs holds the project's lock file
  std::size_t next = 0;       // the hold this poll may release
  const auto outcome =
      run_bridge_command(p.runner, p.project, command_of("c1", 5, BridgeOperation::wyk_assemble), [&] {
        // Arrived before this poll: the line before the hold is in the log.
        const bool arrived = next < holds.size() && holds[next].reached();
        const auto stage = poll_unity_log(watch).stage;
        // Only changes are recorded, so many polls within one stage add a single entry.
        if (stage != seen.back()) seen.push_back(stage);
        if (stage != UnityLogStage::starting && !project_held) {
          // Opening the file anew gives a lock attempt of its own, which fails while the editor
          // holds the lock. If the attempt succeeds, closing the descriptor gives the lock back
          // and a later poll tries again.
          const int fd = ::open((p.dir.path() / "Temp" / "UnityLockfile").c_str(), O_RDONLY | O_CLOEXEC);
          project_held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
          if (fd >= 0) ::close(fd);
        }
        // Released after the log was polled, and at most one hold for each poll, so the next line
        // cannot appear before this one was read.
        if (arrived) holds[next++].release();
        return false;
      });
  ASSERT_TRUE(outcome.has_value()) << display_unity_run_failure(outcome.error());
  // Shows that the editor passed through every hold, the one before its exit included.
  EXPECT_EQ(next, holds.size());
  EXPECT_TRUE(project_held);
  // A lower bound, as two lines may belong to one stage. The loop below then requires strictly
  // rising enum values, so it relies on the enumerators being declared in the order of progress.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), UnityLogStage::starting);
  EXPECT_EQ(seen.back(), UnityLogStage::finishing);
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_LT(static_cast<int>(seen[i - 1]), static_cast<int>(seen[i])) << i;
}

}  // namespace
}  // namespace qor::bridge

namespace qor::bridge::bridge_runner_standin_test {
namespace {

// The shared scenario would end in exit 1 without a result, so a success proves that the file
// named after the command was used.
TEST(BridgeRunnerStandinTest, CommandScenarioComesFirstAndCreatesFiles) {
  Project p;
  p.scenario(R"({"exitCode":1})");
  std::ofstream(p.standin() / "c2.json") << R"({"files":[{"path":".qor/previews/c2/a.png","png":true},
      {"path":"Packages/vpm-manifest.json","text":"{\"dependencies\":{}}"}],"result":{"status":"succeeded"}})";
  const auto outcome = p.runner.run(p.project, command_of("c2"));
  ASSERT_TRUE(outcome.has_value()) << display_unity_run_failure(outcome.error());
  EXPECT_EQ(outcome->command_id, "c2");
  // The first eight bytes are the PNG signature, enough to show that a PNG and not text was
  // written.
  EXPECT_EQ(testing::read_file(p.dir.path() / ".qor" / "previews" / "c2" / "a.png").substr(0, 8),
            "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(testing::read_file(p.dir.path() / "Packages" / "vpm-manifest.json"), R"({"dependencies":{}})");
  // No temporary file may remain beside the finished result.
  EXPECT_FALSE(fs::exists(bridge_result_path(p.dir.path(), "c2").string() + ".tmp"));
}

// `production` is false here, so a production operation reaches the core entry point. The refusal
// comes back as a result with status `rejected`, not as a UnityRunFailure, because the runner does
// not judge what a valid result says.
TEST(BridgeRunnerStandinTest, ThePackageRefusesAnOperationOfTheOtherEntryPoint) {
  Project p;
  p.install_package();
  const auto outcome = p.runner.run(p.project, command_of("c1", 5, BridgeOperation::wyk_assemble));
  ASSERT_TRUE(outcome.has_value()) << display_unity_run_failure(outcome.error());
  EXPECT_EQ(outcome->status, UnityResultStatus::rejected);
}

}  // namespace
}  // namespace qor::bridge

/*
 * Drives run_bridge_command and BridgeRunner::run against a fake process runner, so no editor is
 * launched. Apart from the last test, which checks a plain argument filter, the tests build a
 * scratch project, set the fake's answer and often an editor callback that writes or plants files
 * while the run is in progress. They then check three things: the request handed to the process
 * runner, the files left under .qor, and the outcome. The result file and the process answer are
 * set separately, which lets the tests pin which of the two decides.
 */
#include "unity-bridge/bridge_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/hostile_files.h"
#include "tests/support/unity_run_failure_printer.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::bridge_runner_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::ChildProcessOptions;
using orchestrator::ChildProcessOutput;
using orchestrator::ProcessError;
using orchestrator::ProcessResult;
using testing::TempDir;

// The commandId matches the "c1" that the tests send. The status is "failed", yet a run that reads
// this document still returns a value: has_value() means a result was decoded, not that the
// editor's work succeeded.
constexpr const char* VALID_RESULT =
    R"({"schemaVersion":5,"commandId":"c1","status":"failed","changedPaths":[],"diagnostics":[]})";

// A process runner that runs no process: it records what it was asked, asks
// the hook once, lets the test act as the editor, and answers as told.
class FakeProcessRunner final : public orchestrator::ProcessRunner {
 public:
  // By default the run ends cleanly with exit code 0, so a test that leaves this alone is decided
  // by the result file only.
  ProcessResult answer = ChildProcessOutput{.exit_code = 0, .process_tree_ended = true};
  std::function<void(const ChildProcessOptions&)> editor;  // acts on the project while "running"
  // Mutable because the interface's run methods are const. Tests keep their own pointer to the
  // fake and read these records after the run.
  mutable std::vector<ChildProcessOptions> calls;
  mutable std::vector<bool> hook_answers;

  // Goes through run_with with a hook that answers false, so both ways in leave the same records.
  ProcessResult run(const ChildProcessOptions& options) const override {
    return run_with(options, [] { return false; });
  }
  ProcessResult run_with(const ChildProcessOptions& options, const std::function<bool()>& hook) const override {
    calls.push_back(options);
    // The hook's answer is recorded but changes nothing here. A test that wants a cancelled run
    // has to set the cancelled flag in `answer`.
    hook_answers.push_back(hook());
    // Calling an empty std::function throws, so a test that sets no editor skips this step.
    if (editor) editor(options);
    return answer;
  }
};

// The project id equals the one in Fixture's project, and the schema version equals the one in
// VALID_RESULT. The payload keeps its defaults unless a test fills it in.
BridgeCommand command_of(std::string id, BridgeOperation op = BridgeOperation::inspect_project) {
  BridgeCommand c;
  c.schema_version = 5;
  c.command_id = std::move(id);
  c.operation = op;
  c.project_id = "p1";
  return c;
}

// Members are initialised in the order they are declared: `folder` opens the path of `dir`, and
// `project` is built from `folder`. Moving one above the member it depends on would read an object
// that is not yet built.
struct Fixture {
  test_support::TempDir dir;
  std::shared_ptr<FakeProcessRunner> fake = std::make_shared<FakeProcessRunner>();
  BridgeRunner runner;
  support::BeneathDir folder = testing::open_test_root(dir.path());
  BridgeProject project{"p1", folder};
  Fixture() {
    runner.editor_path = "/opt/unity/Editor/Unity";
    // The runner and the fixture share one fake, so an answer or editor set after construction
    // still takes effect for the run.
    runner.process_runner = fake;
  }
  std::string root() const { return dir.path().string(); }
  // The file name is tied to the command id "c1"; a test that uses another id cannot rely on this
  // path.
  fs::path result() const { return dir.path() / ".qor" / "bridge" / "c1.result.json"; }
  // nullopt leaves no file at all, while an empty string creates an empty one; the runner judges
  // these differently (result_missing against result_invalid at exit 0). The callback keeps its
  // own copy of the text but points back at this fixture, so the fixture must stay in place until
  // the run is over.
  void editor_writes(std::optional<std::string> result_text) {
    fake->editor = [this, result_text](const ChildProcessOptions&) {
      // An ofstream makes no folders, so this write succeeds only because the run creates
      // .qor/bridge before it starts the editor.
      if (result_text) std::ofstream(result(), std::ios::binary) << *result_text;
    };
  }
};

// Pins the exact arguments and their order. Production mode changes the entry point and adds a log
// file; production wyk_ft_patch also drops -batchmode and -quit, while the same operation in core
// mode keeps both.
TEST(BridgeRunnerTest, CommandLinesByTable) {
  struct Case {
    const char* name;
    bool production;
    BridgeOperation op;
    std::vector<std::string> tail_from_root;  // the arguments, "<root>" standing for the project root
  };
  const std::vector<Case> cases = {
      {"core",
       false,
       BridgeOperation::inspect_project,
       {"-batchmode", "-quit", "-projectPath", "<root>", "-executeMethod", "Qor.Editor.Bridge.BridgeEntryPoint.Run",
        "-qorRequest", "<root>/.qor/bridge/c1.request.json", "-qorResult", "<root>/.qor/bridge/c1.result.json"}},
      {"production wyk_assemble",
       true,
       BridgeOperation::wyk_assemble,
       {"-batchmode", "-quit", "-projectPath", "<root>", "-executeMethod",
        "Qor.Editor.Bridge.WykProductionEntryPoint.Run", "-qorRequest", "<root>/.qor/bridge/c1.request.json",
        "-qorResult", "<root>/.qor/bridge/c1.result.json", "-logFile", "<root>/.qor/logs/c1.log"}},
      {"production wyk_ft_patch",
       true,
       BridgeOperation::wyk_ft_patch,
       {"-projectPath", "<root>", "-executeMethod", "Qor.Editor.Bridge.WykProductionEntryPoint.Run", "-qorRequest",
        "<root>/.qor/bridge/c1.request.json", "-qorResult", "<root>/.qor/bridge/c1.result.json", "-logFile",
        "<root>/.qor/logs/c1.log"}},
      {"core wyk_ft_patch",
       false,
       BridgeOperation::wyk_ft_patch,
       {"-batchmode", "-quit", "-projectPath", "<root>", "-executeMethod", "Qor.Editor.Bridge.BridgeEntryPoint.Run",
        "-qorRequest", "<root>/.qor/bridge/c1.request.json", "-qorResult", "<root>/.qor/bridge/c1.result.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runner.production = c.production;
    f.editor_writes(VALID_RESULT);
    ASSERT_TRUE(run_bridge_command(f.runner, f.project, command_of("c1", c.op), [] { return false; }).has_value());
    // Must stop the test on failure, since calls[0] is read below.
    ASSERT_EQ(f.fake->calls.size(), 1u);
    std::vector<std::string> expected;
    for (auto a : c.tail_from_root) {
      // "<root>" is six characters long, so substr(6) keeps what follows it: with a root of
      // /tmp/x, "<root>/.qor/logs/c1.log" becomes "/tmp/x/.qor/logs/c1.log" and a bare "<root>"
      // becomes "/tmp/x". The loop variable is a copy, so the table itself stays unchanged.
      if (a.starts_with("<root>")) a = f.root() + a.substr(6);
      expected.push_back(a);
    }
    EXPECT_EQ(f.fake->calls[0].args, expected);
    // The logs folder belongs to production runs only, the ones whose arguments carry -logFile.
    EXPECT_EQ(fs::is_directory(f.dir.path() / ".qor" / "logs"), c.production);
  }
}

TEST(BridgeRunnerTest, ChildRequestRemovesSecretsAndCapsOutput) {
  Fixture f;
  // Two seconds and 500 nanoseconds: a limit with both parts set shows that neither is dropped or
  // rounded on the way to the process runner.
  f.runner.time_limit = {2, 500};
  f.editor_writes(VALID_RESULT);
  ASSERT_TRUE(f.runner.run(f.project, command_of("c1")).has_value());
  const auto& o = f.fake->calls.at(0);
  EXPECT_EQ(o.program, "/opt/unity/Editor/Unity");
  EXPECT_EQ(o.time_limit, (orchestrator::RunDuration{2, 500}));
  // 262144 bytes is 256 * 1024.
  EXPECT_EQ(o.max_output_bytes, 262144u);
  EXPECT_EQ(o.remove_env, orchestrator::default_child_process_options().remove_env);
  // The comparison above would still hold if the shared default list lost an entry; the fixed
  // count catches that. Whoever changes the default list has to change this number too.
  EXPECT_EQ(o.remove_env.size(), 14u);
  // The child gets no working folder and no extra variables; it learns about the project from its
  // arguments alone.
  EXPECT_FALSE(o.current_dir.has_value());
  EXPECT_TRUE(o.env.empty());
  EXPECT_EQ(f.fake->hook_answers, std::vector<bool>{false});  // run() never asks for a stop
}

// Pins the order of the checks by letting several conditions hold at once. Unconfirmed clean-up
// comes first, but only for a production wyk_ft_patch; then cancel, then the time limit, then the
// result file. The exit code decides only when there is no result file. The first row, for
// instance, is timed out, cancelled and not cleaned up with a valid result on disk, and must still
// give cleanup_unverified.
TEST(BridgeRunnerTest, JudgementInOrder) {
  using K = UnityRunFailureKind;
  struct Case {
    const char* name;
    bool production;
    BridgeOperation op;
    ChildProcessOutput out;
    std::optional<std::string> result;  // what the editor writes
    std::optional<UnityRunFailure> failure;  // none: the result comes back
  };
  const auto ft = BridgeOperation::wyk_ft_patch;
  // The trailing underscore is needed because asm is a C++ keyword.
  const auto asm_ = BridgeOperation::wyk_assemble;
  const std::vector<Case> cases = {
      {"unconfirmed clean-up wins over cancel for a production patch", true, ft,
       {.exit_code = {}, .timed_out = true, .cancelled = true, .process_tree_ended = false}, VALID_RESULT,
       UnityRunFailure::of(K::cleanup_unverified)},
      {"unconfirmed clean-up ignored for other operations", true, asm_,
       {.exit_code = 0, .process_tree_ended = false}, VALID_RESULT, std::nullopt},
      {"unconfirmed clean-up ignored in core mode", false, ft,
       {.exit_code = {}, .cancelled = true, .process_tree_ended = false}, std::nullopt,
       UnityRunFailure::of(K::cancelled)},
      {"cancel wins over the time limit", true, asm_,
       {.exit_code = {}, .timed_out = true, .cancelled = true, .process_tree_ended = true}, std::nullopt,
       UnityRunFailure::of(K::cancelled)},
      {"time limit even with a result written", false, asm_,
       {.exit_code = {}, .timed_out = true, .process_tree_ended = true}, VALID_RESULT,
       UnityRunFailure::of(K::timed_out)},
      {"exit 1 without result", false, asm_, {.exit_code = 1, .process_tree_ended = true}, std::nullopt,
       UnityRunFailure::exit_status(1)},
      {"no exit code without result", false, asm_, {.exit_code = {}, .process_tree_ended = true}, std::nullopt,
       UnityRunFailure::exit_status(std::nullopt)},
      {"exit 1 with a valid result returns it", false, asm_, {.exit_code = 1, .process_tree_ended = true},
       VALID_RESULT, std::nullopt},
      {"exit 1 with an invalid result", false, asm_, {.exit_code = 1, .process_tree_ended = true}, "{}",
       UnityRunFailure::of(K::result_invalid)},
      {"exit 0 without result", false, asm_, {.exit_code = 0, .process_tree_ended = true}, std::nullopt,
       UnityRunFailure::of(K::result_missing)},
      {"exit 0 with {}", false, asm_, {.exit_code = 0, .process_tree_ended = true}, "{}",
       UnityRunFailure::of(K::result_invalid)},
      {"exit 0 with an empty file", false, asm_, {.exit_code = 0, .process_tree_ended = true}, "",
       UnityRunFailure::of(K::result_invalid)},
      {"exit 0 with a valid result", false, asm_, {.exit_code = 0, .process_tree_ended = true}, VALID_RESULT,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runner.production = c.production;
    f.fake->answer = c.out;
    f.editor_writes(c.result);
    const auto outcome = run_bridge_command(f.runner, f.project, command_of("c1", c.op), [] { return false; });
    if (c.failure && c.failure->kind == K::result_invalid) {  // the detail is the reader's own message
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, K::result_invalid);
      EXPECT_FALSE(outcome.error().detail.empty());
    } else if (c.failure) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not touched
      // on an outcome that holds a value.
      ASSERT_TRUE(outcome.has_value()) << display_unity_run_failure(outcome.error());
      EXPECT_EQ(outcome->command_id, "c1");
      EXPECT_EQ(outcome->status, UnityResultStatus::failed);
    }
  }
}

// The process error's text travels in the failure's detail, while the display text stays general
// and leaves it out. The test printer shows the detail and the exit code.
TEST(BridgeRunnerTest, ProcessRunnerErrorIsBridgeIo) {
  Fixture f;
  f.fake->answer = std::unexpected(ProcessError{ProcessError::Kind::os, 2, "No such file or directory"});
  const auto outcome = f.runner.run(f.project, command_of("c1"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), UnityRunFailure::bridge_io("No such file or directory"));
  EXPECT_EQ(display_unity_run_failure(outcome.error()), "bridge file operation failed");
  // A failed comparison shows the failure itself, not the object's bytes.
  EXPECT_EQ(::testing::PrintToString(outcome.error()), "{bridge_io, detail \"No such file or directory\", exit code none}");
  EXPECT_EQ(::testing::PrintToString(UnityRunFailure::exit_status(3)), "{exit_status, detail \"\", exit code 3}");
}

TEST(BridgeRunnerTest, StaleResultIsDeletedBeforeTheEditorStarts) {
  // Both codes are needed because a missing result is judged by the exit code: 0 gives
  // result_missing, 1 gives exit_status(1). If the old file survived, either run would return its
  // content as a fresh result.
  for (const int code : {0, 1}) {
    SCOPED_TRACE(code);
    Fixture f;
    // The run has not started yet, so the test has to make the folder for the old result itself.
    fs::create_directories(f.result().parent_path());
    std::ofstream(f.result()) << VALID_RESULT;
    // Starts as true so that the check below also fails when the editor callback is never called.
    bool seen_during_run = true;
    f.fake->editor = [&](const ChildProcessOptions&) { seen_during_run = fs::exists(f.result()); };
    f.fake->answer = ChildProcessOutput{.exit_code = code, .process_tree_ended = true};
    const auto outcome = f.runner.run(f.project, command_of("c1"));
    EXPECT_FALSE(seen_during_run);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), code == 0 ? UnityRunFailure::of(UnityRunFailureKind::result_missing)
                                         : UnityRunFailure::exit_status(1));
  }
}

// A result that is not a regular file of the editor's own (a FIFO nobody
// writes, a link to /dev/zero or to a good document elsewhere, a file past
// the limit) is unreadable, whatever the exit code; it never hangs the run
// or fills memory.
TEST(BridgeRunnerTest, AHostileResultIsUnreadable) {
  for (const auto& c : test_support::hostile_cases()) {
    for (const int code : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", exit " + std::to_string(code));
      Fixture f;
      f.fake->answer = ChildProcessOutput{.exit_code = code, .process_tree_ended = true};
      f.fake->editor = [&](const ChildProcessOptions&) {
        // One byte past the limit; the closing part of this test covers the limit itself.
        test_support::plant_hostile_file(f.result(), c.kind, VALID_RESULT, BRIDGE_RESULT_MAX_BYTES + 1);
      };
      const auto outcome = f.runner.run(f.project, command_of("c1"));
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, UnityRunFailureKind::bridge_io);
      // The detail has to name the result file, so that a reader of the failure knows which file
      // could not be read.
      EXPECT_NE(outcome.error().detail.find("c1.result.json"), std::string::npos) << outcome.error().detail;
    }
  }
  // A result of exactly the limit is read (and judged on its content).
  Fixture f;
  // JSON allows spaces after the document, so padding a text of n bytes with limit - n spaces
  // gives exactly the limit and still decodes.
  f.editor_writes(std::string(VALID_RESULT) + std::string(BRIDGE_RESULT_MAX_BYTES - std::strlen(VALID_RESULT), ' '));
  EXPECT_TRUE(f.runner.run(f.project, command_of("c1")).has_value());
}

TEST(BridgeRunnerTest, AStaleResultThatCannotBeDeletedStopsTheRun) {
  Fixture f;
  // Puts a folder with something in it at the result's path, which a plain file removal cannot
  // delete.
  fs::create_directories(f.result() / "inside");
  const auto outcome = f.runner.run(f.project, command_of("c1"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, UnityRunFailureKind::bridge_io);
  // The deletion comes before the launch, so its failure must leave the process runner uncalled.
  // Otherwise the leftover could be mistaken for this run's result.
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(BridgeRunnerTest, InvalidIdentifierWritesNothingAndStartsNothing) {
  // The id becomes part of the request and result file names, so a separator or ".." could lead
  // outside the bridge folder. The empty id and the one with a space are refused the same way.
  for (const char* id : {"a/b", "", "../x", "a b"}) {
    SCOPED_TRACE(id);
    Fixture f;
    const auto outcome = f.runner.run(f.project, command_of(id));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), UnityRunFailure::bridge_io("invalid identifier"));
    EXPECT_TRUE(f.fake->calls.empty());
    // Not even the folder exists, which shows that the id is checked before anything is created.
    EXPECT_FALSE(fs::exists(f.dir.path() / ".qor"));
  }
}

TEST(BridgeRunnerTest, RequestStaysAsWrittenAndTheHookIsPassedOn) {
  Fixture f;
  auto command = command_of("c1", BridgeOperation::wyk_inspect);
  // The id ends in non-ASCII bytes, so the comparison of the request file below covers more than
  // plain ASCII text.
  command.payload.package_id = "com.example.\xe5\x90\x8d";
  f.editor_writes(VALID_RESULT);
  int asked = 0;
  // The first call gives 1 > 5, which is false, so the run is not asked to stop. The count of 1
  // comes from the fake's single question per run; it shows that the caller's own hook reached the
  // process runner.
  ASSERT_TRUE(run_bridge_command(f.runner, f.project, command, [&] { return ++asked > 5; }).has_value());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(testing::read_file(f.dir.path() / ".qor" / "bridge" / "c1.request.json"), encode_bridge_command(command));
}

// A project the caller holds runs only while its path names the folder it
// holds: one whose folder was replaced (moved aside, another put at its
// name) before the run gets no request and no editor; one replaced while
// the editor runs (which works by the path) has its result left unread.
// An untouched held project runs as any other.
TEST(BridgeRunnerTest, AReplacedHeldProjectStartsNoEditorAndReadsNoResult) {
  struct Case {
    std::string name;
    bool before;  // replaced before the run, else while the editor runs
  };
  for (const Case& c : {Case{"before", true}, Case{"during", false}, Case{"untouched", false}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path root = dir / "project";
    fs::create_directories(root);
    // The folder is opened and its identity taken before any swap. An open folder follows the
    // directory when it is renamed, whereas `root` stays a path and names whatever lies there
    // later.
    const support::BeneathDir folder = testing::open_test_root(root);
    const auto held = support::folder_identity(folder);
    ASSERT_TRUE(held);
    const auto replace = [&] {
      fs::rename(root, dir / "moved");
      fs::create_directories(root);  // the copy at the project's name
    };
    auto fake = std::make_shared<FakeProcessRunner>();
    // Writes by path, as a real editor would. In the "during" case the valid result therefore
    // lands in the new folder, and the run must report project_replaced rather than a result. The
    // bridge folders are made here because the new folder starts empty.
    fake->editor = [&](const ChildProcessOptions&) {
      if (c.name == "during") replace();
      fs::create_directories(root / ".qor" / "bridge");
      std::ofstream(root / ".qor" / "bridge" / "c1.result.json") << VALID_RESULT;
    };
    BridgeRunner runner;
    runner.editor_path = "/opt/unity/Editor/Unity";
    runner.process_runner = fake;
    if (c.before) replace();
    // The third field hands over the identity that the path is checked against; Fixture's project
    // leaves it out.
    const auto outcome = runner.run(BridgeProject{"p1", folder, *held}, command_of("c1"));
    if (c.name == "untouched") {
      EXPECT_TRUE(outcome.has_value());
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), UnityRunFailure::of(UnityRunFailureKind::project_replaced));
    EXPECT_EQ(display_unity_run_failure(outcome.error()), "the project folder was replaced while the run held it");
    // A swap before the run is noticed before the launch, giving 0 calls; one during the run can
    // only be noticed afterwards, giving 1.
    EXPECT_EQ(fake->calls.size(), c.before ? 0u : 1u);
    if (c.before) {
      EXPECT_FALSE(fs::exists(root / ".qor"));           // nothing written into the other folder
      EXPECT_FALSE(fs::exists(dir / "moved" / ".qor"));  // nor a request for an editor never started
    }
  }
}

TEST(BridgeRunnerTest, RemoveBatchModeArgumentsKeepsTheRestInOrder) {
  // Holds a repeated "-quit" and an argument that merely begins with "-batchmode": every exact
  // match has to go, and the longer one has to stay.
  std::vector<std::string> args = {"-quit", "a", "-batchmode", "b", "-quit", "-batchmodeX"};
  remove_batch_mode_arguments(args);
  EXPECT_EQ(args, (std::vector<std::string>{"a", "b", "-batchmodeX"}));
}

}  // namespace
}  // namespace qor::bridge

// The progress hook of a batch Unity run and the classification of a run
// that gave no usable result, over fixture logs.

#include "support/fs/beneath_root.h"
#include "provider-host/wyk_production_adapter/unity_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fs/beneath_root.h"
#include "support/utf8.h"
#include "tests/support/temp_dir.h"

namespace qor::host::unity_run_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::UnityRunFailure;
using orchestrator::UnityRunFailureKind;
using test_support::TempDir;

// Records what the hook passes on. `cancel` starts as true so that a due tick shows up as a true
// return from the hook, while a tick that is not due returns false.
class CountingRelay final : public orchestrator::UnityProgressRelay {
 public:
  void report(const orchestrator::UnityProgress& progress) override { reports.push_back(progress); }
  bool is_cancel_requested() override {
    ++cancel_asks;
    return cancel;
  }
  std::string_view step_key() const override { return "inspect"; }

  std::vector<orchestrator::UnityProgress> reports;
  int cancel_asks = 0;
  bool cancel = true;
};

TEST(UnityRun, TicksPollEveryHalfSecondAndAskForCancelOnlyThen) {
  TempDir dir;
  dir.write(".qor/logs/cmd.log", "[Package Manager] resolving\n");
  // Time moves only through `advance`, so the test needs no real waiting. The log watch, the hook
  // state and the test share this one clock.
  auto clock = std::make_shared<support::ManualClock>(support::SystemTime{} + std::chrono::hours(1000));
  CountingRelay relay;
  auto state = std::make_shared<UnityProgressHookState>(
      bridge::new_unity_log_watch(*support::BeneathDir::open_root(support::RootName::named(dir.path())), "cmd", std::nullopt, clock), relay, clock);
  const bridge::BridgeRunHook hook = unity_progress_hook(state);
  std::vector<int> stopped_on;
  for (int tick = 0; tick <= 10; ++tick) {
    // Written at 700 ms, between the polls at 500 and 1,000 ms, so the new line can first be seen
    // at tick 10.
    if (tick == 7) dir.write(".qor/logs/cmd.log", "[Package Manager] resolving\nStart importing Assets/a.png\n");
    if (hook()) stopped_on.push_back(tick);
    clock->advance(std::chrono::milliseconds(100));
  }
  // Ticks are 100 ms apart and polls 500 ms apart, so of the eleven ticks those at 0, 500 and
  // 1,000 ms are due. The relay is asked for cancel on these three and no others.
  EXPECT_EQ(stopped_on, (std::vector<int>{0, 5, 10}));
  EXPECT_EQ(relay.cancel_asks, 3);
  ASSERT_EQ(relay.reports.size(), 3u);
  EXPECT_EQ(relay.reports[0].stage, orchestrator::UnityStage::packages);
  EXPECT_EQ(relay.reports[2].stage, orchestrator::UnityStage::importing);

  // Without a cancel request every tick goes on.
  relay.cancel = false;
  // The loop left the clock at 1,100 ms with the next poll at 1,500 ms; this step to 1,600 ms
  // makes the tick due, so the false below comes from the relay's answer and not from an early
  // return.
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(hook());
  EXPECT_EQ(relay.reports.size(), 4u);
}

// Expects an error that has a `detail` parameter holding a string; `at` and `std::get` throw
// otherwise, which fails the test.
std::string detail(const orchestrator::AppErrorV1& error) { return std::get<std::string>(error.params->at("detail")); }

orchestrator::AppErrorV1 classify(const TempDir& dir, const UnityRunFailure& failure) {
  return classify_unity_run_failure(failure, *support::BeneathDir::open_root(support::RootName::named(dir.path())),
                                    "cmd-1");
}

// Each call gets its own folder holding just this log, so cases cannot influence each other. The
// default exit status of 1 is what shows up as "Some(1)" in the fallback text.
orchestrator::AppErrorV1 classify_log(const std::string& log,
                                      const UnityRunFailure& failure = UnityRunFailure::exit_status(1)) {
  TempDir dir;
  dir.write(".qor/logs/cmd-1.log", log);
  return classify(dir, failure);
}

constexpr std::string_view kLicence =
    "Activate this Editor's license in Unity Hub, then retry preparation. Selected materials are retained.";
constexpr std::string_view kCompileHead =
    "Unity could not compile the prepared project. Resolve the reported package or script dependency, then "
    "reinspect the retained project.";

TEST(UnityRun, LicenceAndPackageManagerMarkers) {
  // 614,400 bytes exceed both the 512 KiB tail and the 64 KiB head. A marker before the filler is
  // therefore seen in the head alone, and one after it in the tail alone.
  const std::string filler(600 * 1024, 'x');  // pushes the start out of the last 512 KiB
  struct Case {
    std::string log;
    std::string code;
  };
  // Two cases hold a compile error next to another marker and expect the other marker's code,
  // which pins the order of the checks.
  const std::vector<Case> cases = {
      {"a\nNo ULF license found\nb\n", "unity_license_unavailable"},
      {"License is not active\n" + filler, "unity_license_unavailable"},  // head only
      {filler + "\nNo valid Unity Editor license found\n", "unity_license_unavailable"},  // tail only
      {"x: error CS0246: y\nNo valid Unity Editor license found\n", "unity_license_unavailable"},
      {"Failed to start the Unity Package Manager local server\n", "unity_package_manager_unavailable"},
      {"UpmClient::Connect -- Could not connect to IPC stream\na: error CS1: b\n", "unity_package_manager_unavailable"},
      // The Package Manager is sought in the tail only.
      {"Failed to start the Unity Package Manager local server\n" + filler, "bridge_failed"},
      // Markers are case-sensitive.
      {"no ulf license found\nfailed to start the unity package manager local server\n", "bridge_failed"},
  };
  for (const Case& c : cases) {
    const auto error = classify_log(c.log);
    EXPECT_EQ(error.code, "qor.wyk_production." + c.code) << c.log.substr(0, 60);
    if (c.code == "unity_license_unavailable") {
      EXPECT_EQ(detail(error), kLicence);
    }
    if (c.code == "bridge_failed") {
      EXPECT_EQ(detail(error), "Unity exited unsuccessfully (Some(1))");
    }
  }
}

TEST(UnityRun, CompileErrorLines) {
  std::string log = "Begin\n";
  for (int i = 0; i < 10; ++i) {
    // The leading spaces and the CRLF ending must both be gone from the detail compared below.
    log += "  Assets/S" + std::to_string(i) + ".cs(1,1): error CS0246: missing\r\n";
    if (i == 1) log += "Assets/S1.cs(1,1): error CS0246: missing\n";  // the same text once trimmed
  }
  const auto error = classify_log(log);
  EXPECT_EQ(error.code, "qor.wyk_production.unity_compile_failed");
  std::string expected(kCompileHead);
  // Ten different lines and one repeat go in; S0 to S7 come out. Had the repeat of S1 been
  // counted, it would have taken a place and S7 would be missing.
  for (int i = 0; i < 8; ++i) expected += "\nAssets/S" + std::to_string(i) + ".cs(1,1): error CS0246: missing";
  EXPECT_EQ(detail(error), expected);

  // A long line is cut to its first 1,200 characters (not bytes) after trimming.
  std::string long_line = "Assets/Ä.cs: error CS1002: ";
  while (long_line.size() < 5000) long_line += "é";
  // The line has 27 characters in 28 bytes before the run of two-byte "é", so 1,200 characters
  // take 2,374 bytes. A cut by bytes would keep far fewer characters and fail the count.
  const auto cut = classify_log(" \t" + long_line + "  \n");
  // Skips the fixed heading and the one newline that separates it from the first compile line.
  const std::string kept = detail(cut).substr(kCompileHead.size() + 1);
  EXPECT_EQ(support::count_scalar_values(kept), 1200u);
  // Being a prefix of the unpadded line shows that the leading blank and tab were removed before
  // the cut and that no character was split.
  EXPECT_TRUE(long_line.starts_with(kept));
}

TEST(UnityRun, FailuresThatDoNotReadTheLog) {
  TempDir dir;
  // This log alone would classify as a licence failure, so the codes expected below can come only
  // from the failure kind.
  dir.write(".qor/logs/cmd-1.log", "No ULF license found\n");
  const auto cancelled = classify(dir, UnityRunFailure::of(UnityRunFailureKind::cancelled));
  EXPECT_EQ(cancelled.code, "qor.task.cancelled");
  EXPECT_EQ(cancelled.message_key, "errors.task.cancelled");
  EXPECT_EQ(cancelled.correlation_id, "wyk-production");
  const auto cleanup = classify(dir, UnityRunFailure::of(UnityRunFailureKind::cleanup_unverified));
  EXPECT_EQ(cleanup.code, "qor.wyk_production.process_cleanup_unverified");
  EXPECT_EQ(detail(cleanup),
            "Close the dedicated Editor and any creator helper before reviewing a manual restore. The protected "
            "snapshot is retained.");
}

TEST(UnityRun, UnreadableLogsFallBackToTheFailureText) {
  TempDir dir;
  // No log has been written yet, so the failure's own text is all there is to report.
  const auto missing = classify(dir, UnityRunFailure::of(UnityRunFailureKind::timed_out));
  EXPECT_EQ(missing.code, "qor.wyk_production.bridge_failed");
  EXPECT_EQ(detail(missing), "Unity did not finish within the budget");

  // A link in the log's place is not followed, and a FIFO does not block.
  dir.write("elsewhere.log", "No ULF license found\n");
  fs::create_directories(dir.path() / ".qor" / "logs");
  // The target holds a licence marker, so following the link would change the code from
  // bridge_failed to unity_license_unavailable.
  fs::create_symlink(dir.path() / "elsewhere.log", dir.path() / ".qor/logs/cmd-1.log");
  EXPECT_EQ(classify(dir, UnityRunFailure::exit_status(std::nullopt)).code, "qor.wyk_production.bridge_failed");
  // The link has to go first, because mkfifo fails with EEXIST when the name is already taken.
  fs::remove(dir.path() / ".qor/logs/cmd-1.log");
  ASSERT_EQ(::mkfifo((dir.path() / ".qor/logs/cmd-1.log").c_str(), 0600), 0);
  // The FIFO has no writer, so a plain blocking open for reading would hang here. An exit status
  // without a value is displayed as "None".
  EXPECT_EQ(detail(classify(dir, UnityRunFailure::exit_status(std::nullopt))), "Unity exited unsuccessfully (None)");
}

}  // namespace
}  // namespace qor::host::unity_run_test

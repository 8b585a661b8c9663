/*
 * Drives the service through a fake host and a hand-moved clock, so that no process, Steam call or
 * waiting is involved. A test sets what the host shows, calls act or observe, and compares a
 * one-line view of the snapshot. Because a session advances only inside those calls, each change
 * to the host or the clock is followed by a call before anything is checked. The last tests cover
 * the JSON record, the catalogue and the path comparison on their own.
 */
#include "orchestrator/environment/tool_sessions.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qor::orchestrator::tool_sessions_test {
namespace {

using namespace std::chrono_literals;

const std::string kExe = "C:/Steam/steamapps/common/OyasumiVR/OyasumiVR.exe";

// The middle value is derived from the pid, so two calls with the same pid and path describe the
// same process, while different pids differ in two fields.
ProcessIdentity process(std::uint32_t pid, std::string path = kExe) { return {std::move(path), 1000 + pid, pid}; }

// What the computer shows the service; every call is recorded.
struct FakeToolHost final : ToolHost {
  // The default is an installed tool with Steam ready, so a test changes only what it is about.
  ToolInstallObservation install{kExe, "42", "installed", true};
  std::vector<ProcessIdentity> processes;
  std::optional<std::string> observe_error;
  std::optional<std::string> hand_off_error;
  std::optional<std::string> close_error;
  // Mutable because the ToolHost methods that record into these lists are const.
  mutable std::vector<ToolAction> hand_offs;
  mutable std::vector<ProcessIdentity> closes;

  std::expected<ToolInstallObservation, std::string> observe_tool_install() const override {
    if (observe_error) return std::unexpected(*observe_error);
    return install;
  }
  std::expected<std::vector<ProcessIdentity>, std::string> list_tool_processes() const override { return processes; }
  std::optional<std::string> hand_off_tool(ToolAction action) const override {
    hand_offs.push_back(action);
    return hand_off_error;
  }
  std::optional<std::string> close_tool_process(const ProcessIdentity& p) const override {
    closes.push_back(p);
    return close_error;
  }
};

// The host is declared before the service because the service's initialiser copies the pointer;
// both then share one fake, and later changes to it are seen by the service.
class ToolSessions : public ::testing::Test {
 protected:
  ToolSnapshot act(ToolAction action, const std::string& id) {
    auto s = service.act(action, id);
    // error() is evaluated only when the check fails, which matters because reading it from a
    // successful result is not allowed. The default snapshot lets the test run on after a failure.
    EXPECT_TRUE(s) << s.error();
    return s.value_or(ToolSnapshot{});
  }
  ToolSnapshot observe() {
    auto s = service.observe();
    EXPECT_TRUE(s) << s.error();
    return s.value_or(ToolSnapshot{});
  }
  // Flags appear only when set, so "idle running issue=null" also states that can_stop is false.
  static std::string view(const ToolSnapshot& s) {
    return s.activity + (s.running ? " running" : "") + (s.can_stop ? " can_stop" : "") + " issue=" +
           s.issue.value_or("null");
  }

  std::shared_ptr<FakeToolHost> host = std::make_shared<FakeToolHost>();
  // The service reads this through the captured this pointer at each call, so adding to it moves
  // the service's time limits at once.
  std::chrono::steady_clock::time_point now{};
  ExternalToolService service{host, std::make_shared<support::ManualClock>(), "oyasumi", [this] { return now; }};
};

TEST_F(ToolSessions, StartFollowsTheNewProcessThenStopFollowsItsEnd) {
  const auto first = observe();
  EXPECT_EQ(view(first), "idle issue=null");
  EXPECT_EQ(first.build_id, "42");
  EXPECT_EQ(view(act(ToolAction::start, "s1")), "starting issue=null");
  ASSERT_EQ(host->hand_offs, std::vector<ToolAction>{ToolAction::start});
  // The tool shows up under its path written in other letter case.
  host->processes = {process(7, "c:/steam/STEAMAPPS/common/oyasumivr/OyasumiVR.EXE")};
  EXPECT_EQ(view(observe()), "idle running can_stop issue=null");
  // Still running: the answer is built from the process list taken before the close was asked.
  EXPECT_EQ(view(act(ToolAction::stop, "p1")), "stopping running can_stop issue=null");
  ASSERT_EQ(host->closes.size(), 1u);
  EXPECT_EQ(host->closes[0].process_id, 7u);
  // The recorded process leaves the list, which ends the stopping session without an issue.
  host->processes.clear();
  EXPECT_EQ(view(observe()), "idle issue=null");
}

TEST_F(ToolSessions, TimeLimitsAreNoticedAtTheNextCall) {
  act(ToolAction::start, "s1");
  // One second short of the 60-second START_LIMIT; the next step reaches it exactly, and the
  // comparison is inclusive.
  now += 59s;
  EXPECT_EQ(view(observe()), "starting issue=null");
  now += 1s;
  EXPECT_EQ(view(observe()), "idle issue=start_timeout");

  // The timed-out session is gone, so a new start with a new identifier is accepted and clears the
  // issue.
  act(ToolAction::start, "s2");
  host->processes = {process(8)};
  observe();
  act(ToolAction::stop, "p2");
  // CLOSE_LIMIT is 8 seconds: at 7 the stop is still followed, at 8 it times out. The process is
  // still listed, so it stays running and stoppable.
  now += 7s;
  EXPECT_EQ(view(observe()), "stopping running can_stop issue=null");
  now += 1s;
  EXPECT_EQ(view(observe()), "idle running can_stop issue=close_timeout");
}

TEST_F(ToolSessions, IssuesInsteadOfSessions) {
  struct Case {
    const char* name;
    ToolInstallObservation install;
    std::vector<ProcessIdentity> processes;
    std::optional<std::string> hand_off_error;
    ToolAction action;
    // Expected number of hand-overs. Zero shows that a check refused before Steam was asked, while
    // one together with an issue shows that the hand-over itself failed.
    std::size_t hand_offs;
    std::string view;
  };
  const ToolInstallObservation installed{kExe, "42", "installed", true};
  const ToolInstallObservation missing{std::nullopt, std::nullopt, "missing", true};
  const ToolInstallObservation no_steam{kExe, "42", "installed", false};
  const Case cases[] = {
      {"steam not ready", no_steam, {}, {}, ToolAction::start, 0, "idle issue=steam_missing"},
      {"start while not installed", missing, {}, {}, ToolAction::start, 0, "idle issue=not_installed"},
      {"install while installed", installed, {}, {}, ToolAction::install, 0, "idle issue=null"},
      {"install while missing", missing, {}, {}, ToolAction::install, 1, "install_requested issue=null"},
      {"hand-off fails", missing, {}, "steam_missing", ToolAction::install, 1, "idle issue=handoff_failed"},
      // Already running: Steam is still asked, but no session begins and
      // nothing is ours to stop.
      {"already running", installed, {process(3)}, {}, ToolAction::start, 1, "idle running issue=null"},
      {"stop with nothing recorded", installed, {process(3)}, {}, ToolAction::stop, 0, "idle running issue=null"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeToolHost>();
    fake->install = c.install;
    fake->processes = c.processes;
    fake->hand_off_error = c.hand_off_error;
    // The clock stands still, so no case can end through a time limit.
    ExternalToolService s(fake, std::make_shared<support::ManualClock>(), "oyasumi", [] {
      return std::chrono::steady_clock::time_point{};
    });
    const auto snapshot = s.act(c.action, "k");
    ASSERT_TRUE(snapshot) << c.name;
    EXPECT_EQ(view(*snapshot), c.view) << c.name;
    EXPECT_EQ(fake->hand_offs.size(), c.hand_offs) << c.name;
    // No case has a recorded process, so even the stop must not reach the host.
    EXPECT_TRUE(fake->closes.empty()) << c.name;
  }
}

TEST_F(ToolSessions, InstallEndsWhenInstalledAndCancelKeepsStopping) {
  host->install = {std::nullopt, std::nullopt, "incomplete", true};
  act(ToolAction::install, "i1");
  now += 1h;  // an install has no time limit
  EXPECT_EQ(view(observe()), "install_requested issue=null");
  // A cancelled install leaves no session, so the second install below can open a new one.
  EXPECT_EQ(view(act(ToolAction::cancel, "c1")), "idle issue=null");
  act(ToolAction::install, "i2");
  // The change of presence is what ends the install; no process is needed for it.
  host->install = {kExe, "43", "installed", true};
  EXPECT_EQ(view(observe()), "idle issue=null");

  act(ToolAction::start, "s1");
  host->processes = {process(9)};
  observe();
  act(ToolAction::stop, "p1");
  // Cancel drops install and start sessions but leaves a stop in progress, whose close request has
  // already gone out.
  EXPECT_EQ(view(act(ToolAction::cancel, "c2")), "stopping running can_stop issue=null");
  // A second stop while stopping asks nothing again.
  act(ToolAction::stop, "p2");
  EXPECT_EQ(host->closes.size(), 1u);
}

TEST_F(ToolSessions, ProcessFromTheBaselineIsNeverOurs) {
  host->install = {kExe, "42", "installed", true};
  host->processes = {};
  act(ToolAction::start, "s1");
  // The session's baseline is empty; a process present before a later start
  // is in that start's baseline.
  host->processes = {process(4)};
  // Edited directly because act would not open a session here: with the process listed before the
  // start, first.running is already true. This reaches the baseline branch of refresh.
  ToolSessions::service.with_state_for_test([&](ExternalToolService::State& state) {
    state.session->baseline = {process(4)};
  });
  const auto s = observe();
  // The start has ended because the tool is there, yet the process is not recorded, so it cannot
  // be stopped from here.
  EXPECT_EQ(view(s), "idle running issue=null");
  EXPECT_FALSE(s.can_stop);
}

TEST_F(ToolSessions, CloseFailureIsAnIssue) {
  act(ToolAction::start, "s1");
  host->processes = {process(5)};
  observe();
  host->close_error = "no closeable window";
  // The host's own text does not appear in the snapshot. The process stays recorded, so can_stop
  // remains true for another attempt.
  EXPECT_EQ(view(act(ToolAction::stop, "p1")), "idle running can_stop issue=close_failed");
}

TEST_F(ToolSessions, CommandIdentifiers) {
  act(ToolAction::start, "same");
  const auto again = service.act(ToolAction::start, "same");
  ASSERT_TRUE(again);
  EXPECT_EQ(host->hand_offs.size(), 1u);  // a repeat asks Steam nothing
  // The identifier belongs to a start, so another action under it is refused and adds no entry.
  EXPECT_EQ(service.act(ToolAction::stop, "same").error(), "invalid_command");
  // "same" already takes one place and i runs from 1 to 255, which fills the table to exactly 256.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(service.act(ToolAction::cancel, "c" + std::to_string(i)));
  EXPECT_EQ(service.act(ToolAction::cancel, "one-more").error(), "command_limit");
  EXPECT_TRUE(service.act(ToolAction::cancel, "c1"));  // a known one is still answered
}

TEST_F(ToolSessions, HostFailuresAndPoisonedGuard) {
  host->observe_error = "unavailable";
  EXPECT_EQ(service.observe().error(), "unavailable");
  // The host is asked before the command is recorded, so this attempt leaves "s" unused.
  EXPECT_EQ(service.act(ToolAction::start, "s").error(), "unavailable");
  // Cleared so that the later "unavailable" can come only from the poisoned guard and not from the
  // host.
  host->observe_error.reset();
  EXPECT_TRUE(host->hand_offs.empty());
  try {
    // The exception leaves while the guard is held, which poisons the state; the catch only keeps
    // the test going.
    service.with_state_for_test([](ExternalToolService::State&) { throw std::runtime_error("broken"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(service.observe().error(), "unavailable");
  EXPECT_EQ(service.act(ToolAction::stop, "p").error(), "unavailable");
}

TEST(ToolSnapshotRecord, TenKeysWithNulls) {
  // build_id and issue are left empty to show that their keys are still written, as null.
  ToolSnapshot s;
  s.tool_id = "vrcft";
  s.captured_at = "2026-01-02T03:04:05.006Z";
  s.presence = "missing";
  s.activity = "idle";
  EXPECT_EQ(codec::encode_text(serialize_tool_snapshot(s)),
            R"({"schemaVersion":"qor.external-tool/v0.2","toolId":"vrcft","capturedAt":"2026-01-02T03:04:05.006Z",)"
            R"("presence":"missing","steamReady":false,"buildId":null,"running":false,"canStop":false,)"
            R"("activity":"idle","issue":null})");
}

TEST(ToolCatalog, ExactIdsOnly) {
  EXPECT_EQ(find_tool_catalog_entry("toolkit")->executable, "Launcher/OVR Toolkit Launcher.exe");
  EXPECT_EQ(find_tool_catalog_entry("vrcft")->appid, "3329480");
  EXPECT_FALSE(find_tool_catalog_entry("VRCFT"));
  EXPECT_FALSE(find_tool_catalog_entry(""));
  EXPECT_EQ(tool_catalog().size(), 6u);
}

TEST(PathEqIgnoreAsciiCase, FoldsAsciiOnly) {
  EXPECT_TRUE(path_eq_ignore_ascii_case("C:/Tools/A.EXE", "c:/tools/a.exe"));
  EXPECT_FALSE(path_eq_ignore_ascii_case("C:/Tools/A.exe", "C:\\Tools\\A.exe"));
  // An upper-case and a lower-case accented E: both take two bytes, so the lengths match and the
  // difference lies in a byte outside A-Z.
  EXPECT_FALSE(path_eq_ignore_ascii_case("/t/\xc3\x89.exe", "/t/\xc3\xa9.exe"));
  EXPECT_FALSE(path_eq_ignore_ascii_case("/t/a", "/t/ab"));
}

}  // namespace
}  // namespace qor::orchestrator::tool_sessions_test

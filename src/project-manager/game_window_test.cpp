/*
 * Checks the observation through its JSON text, so that selection, state and serialisation are
 * covered by the same comparison. A fake source supplies ids, windows and foreground, and a manual
 * clock keeps the timestamp fixed. The last test uses the host's real source and a real child
 * process to check what happens between a game's end and its reaping.
 */
#include "project-manager/game_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace qor::pm::game_window_test {
namespace {

using platform::TopLevelWindow;

// With its default values it describes a machine on which no game runs. Tests change just the
// fields their case depends on.
struct FakeSource final : GameWindowSource {
  std::vector<std::uint32_t> ids;
  std::vector<TopLevelWindow> windows;
  std::optional<std::uint32_t> foreground;
  bool ids_fail = false;
  bool windows_fail = false;
  // Mutable because the listing methods are const; it lets a test prove that the windows were not
  // asked for.
  mutable int window_listings = 0;
  std::expected<std::vector<std::uint32_t>, std::string> game_process_ids() const override {
    if (ids_fail) return std::unexpected(std::string("no snapshot"));
    return ids;
  }
  std::expected<std::vector<TopLevelWindow>, std::string> top_level_windows() const override {
    // Counted before the failure check, so a failed listing counts too.
    ++window_listings;
    if (windows_fail) return std::unexpected(std::string("enumeration failed"));
    return windows;
  }
  std::optional<std::uint32_t> foreground_process() const override { return foreground; }
};

// x, y, width, height, handle, pid, visible, minimised, tool window
TopLevelWindow win(std::int32_t w, std::int32_t h, std::uint64_t handle, std::uint32_t pid = 7, bool visible = true,
                   bool minimized = false, bool tool = false) {
  return TopLevelWindow{10, 20, w, h, handle, pid, visible, minimized, tool};
}

// Returns the failure as text as well, which lets success and error cases use the same string
// comparison. The manual clock is never moved, hence the 1970 timestamp in the expected texts.
std::string observed(const FakeSource& source) {
  const support::ManualClock clock;
  auto o = observe_game_window(source, clock);
  return o ? codec::encode_text(serialize_game_window_observation_v01(*o)) : "error: " + o.error();
}

std::string ready(const std::string& window) {
  return R"({"schemaVersion":"qor.game-window-observe/v0.1","capturedAt":"1970-01-01T00:00:00.000Z","state":"ready","window":)" +
         window + "}";
}

TEST(GameWindow, AbsentWithoutGameAndNoWindowListing) {
  FakeSource source;
  EXPECT_EQ(observed(source),
            R"({"schemaVersion":"qor.game-window-observe/v0.1","capturedAt":"1970-01-01T00:00:00.000Z",)"
            R"("state":"absent","window":null})");
  // Without a game there is nothing to match windows against, so the listing must be skipped, not
  // merely ignored.
  EXPECT_EQ(source.window_listings, 0);
}

// Each filter has a row in which it alone excludes the only window, which must give waiting and
// not absent, because the game does run. In the tie row both areas are 2073600 and the smaller
// handle wins although it is listed second. A minimised window remains eligible and is reported
// with the size it has.
TEST(GameWindow, SelectionTable) {
  struct Case {
    const char* name;
    std::vector<TopLevelWindow> windows;
    std::optional<std::uint32_t> foreground;
    std::string expected_window;  // "" for waiting
  };
  const Case cases[] = {
      {"no windows", {}, {}, ""},
      {"hidden only", {win(800, 600, 1, 7, false)}, {}, ""},
      {"tool window only", {win(800, 600, 1, 7, true, false, true)}, {}, ""},
      {"zero width", {win(0, 600, 1)}, {}, ""},
      {"negative height", {win(800, -600, 1)}, {}, ""},
      {"another program's window", {win(1920, 1080, 1, 99)}, {}, ""},
      {"largest area wins",
       {win(800, 600, 1), win(1920, 1080, 2)},
       {},
       R"({"sessionId":"7:2","rectPhysical":{"x":10,"y":20,"width":1920,"height":1080},"minimized":false,"foreground":false})"},
      {"equal area: smaller handle",
       {win(1080, 1920, 9), win(1920, 1080, 3)},
       {},
       R"({"sessionId":"7:3","rectPhysical":{"x":10,"y":20,"width":1920,"height":1080},"minimized":false,"foreground":false})"},
      {"minimised still ready",
       {win(160, 28, 4, 7, true, true)},
       {},
       R"({"sessionId":"7:4","rectPhysical":{"x":10,"y":20,"width":160,"height":28},"minimized":true,"foreground":false})"},
      {"foreground of another game process",
       {win(800, 600, 5, 7)},
       8,
       R"({"sessionId":"7:5","rectPhysical":{"x":10,"y":20,"width":800,"height":600},"minimized":false,"foreground":true})"},
      {"foreground elsewhere",
       {win(800, 600, 5, 7)},
       99,
       R"({"sessionId":"7:5","rectPhysical":{"x":10,"y":20,"width":800,"height":600},"minimized":false,"foreground":false})"},
  };
  for (const auto& c : cases) {
    FakeSource source;
    // Two game processes, so that a foreground owned by 8 counts for a window owned by 7, while 99
    // belongs to another program.
    source.ids = {7, 8};
    source.windows = c.windows;
    source.foreground = c.foreground;
    const std::string expected =
        c.expected_window.empty()
            ? R"({"schemaVersion":"qor.game-window-observe/v0.1","capturedAt":"1970-01-01T00:00:00.000Z","state":"waiting","window":null})"
            : ready(c.expected_window);
    EXPECT_EQ(observed(source), expected) << c.name;
  }
}

// The process id is above the signed 32-bit maximum of 2147483647 and the handle is 16 below 2 to
// the 64th, so a signed conversion on the way to the session id would show up as a negative
// number. Negative positions are valid, unlike negative sizes, and must pass through unchanged.
TEST(GameWindow, WideHandlesAndNegativePositions) {
  FakeSource source;
  source.ids = {4000000000u};
  auto w = win(1920, 1080, 0xFFFFFFFFFFFFFFF0ull, 4000000000u);
  w.x = -1920;
  w.y = -5;
  source.windows = {w};
  EXPECT_EQ(observed(source),
            ready(R"({"sessionId":"4000000000:18446744073709551600","rectPhysical":{"x":-1920,"y":-5,"width":1920,)"
                  R"("height":1080},"minimized":false,"foreground":false})"));
}

TEST(GameWindow, SourceFailuresFailTheObservation) {
  FakeSource source;
  source.ids_fail = true;
  EXPECT_EQ(observed(source), "error: no snapshot");
  // Cleared so that the id listing succeeds; a game must be running or the failing window listing
  // would not be reached.
  source.ids_fail = false;
  source.ids = {7};
  source.windows_fail = true;
  EXPECT_EQ(observed(source), "error: enumeration failed");
}

// The host's source lists a game program while it runs, and no longer once
// it has ended, even before its parent reaps it: a zombie keeps its entry
// and its kernel name in the process list.
TEST(HostGameWindowSource, EndedGameNotYetReapedIsNotRunning) {
  test_support::TempDir dir;
  const std::filesystem::path game = dir / "VRChat.exe";
  std::filesystem::create_symlink("/bin/sleep", game);  // the kernel names the process after the link
  // The child replaces itself with the linked program, sleeping for 60 seconds. If that fails it
  // leaves through _exit, so it does not run the test program's exit handlers or continue with its
  // tests.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(game.c_str(), game.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Must stop the test when fork fails: child would be -1, and kill with -1 signals every process
  // the caller may signal.
  ASSERT_GT(child, 0);
  const HostGameWindowSource source(platform::host_window_system());
  const auto listed = [&] {
    const auto ids = source.game_process_ids();
    return ids.has_value() && std::ranges::find(*ids, static_cast<std::uint32_t>(child)) != ids->end();
  };
  bool seen = listed();
  // Until exec has happened the child still carries the test program's name. The wait is bounded
  // at 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !seen; ++i) {  // until the child has started the program
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = listed();
  }
  // Not an ASSERT, because the test must go on to kill and reap the child even when it was not
  // seen.
  EXPECT_TRUE(seen);

  ::kill(child, SIGKILL);
  siginfo_t ended{};
  // Blocks until the child has ended but, through WNOWAIT, leaves it a zombie. Without this wait
  // the next check could run while the child is still dying; with a normal wait the entry would be
  // gone and prove nothing.
  const int waited = ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);  // not reaped
  EXPECT_EQ(waited, 0);
  EXPECT_FALSE(listed());
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace qor::pm::game_window_test

/*
 * Runs close_windows against a recording window system and a scripted identity reader, so no real
 * window is touched. A second test feeds list_named_processes canned lists and readers. The last
 * calls read_process_identity on real processes: the test itself and a child that has already been
 * reaped.
 */
#include "orchestrator/process/window_close.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor::orchestrator::window_close_test {
namespace {

using platform::TopLevelWindow;

// Windows listed as the test says; every post is recorded.
struct RecordingWindows final : platform::WindowSystem {
  std::vector<TopLevelWindow> windows;
  bool listing_fails = false;
  std::vector<std::uint64_t> refused;  // handles whose post fails
  // post_close is const in the interface, so recording a post needs a mutable list.
  mutable std::vector<std::uint64_t> posted;
  std::expected<std::vector<TopLevelWindow>, std::string> top_level_windows() const override {
    if (listing_fails) return std::unexpected(std::string("enumeration failed"));
    return windows;
  }
  std::optional<std::uint32_t> foreground_process() const override { return std::nullopt; }
  bool post_close(std::uint64_t handle) const override {
    // Recorded before the refusal is decided, so `posted` holds attempts: with handle 1 refused it
    // still receives 1 and then 3.
    posted.push_back(handle);
    return std::find(refused.begin(), refused.end(), handle) == refused.end();
  }
};

// Just the handle and process id vary, since close_windows reads no other field.
TopLevelWindow window(std::uint64_t handle, std::uint32_t pid) { return {0, 0, 10, 10, handle, pid, true, false, false}; }

// The last value is the process id: windows made with pid 40 belong to this process, those with 41
// to another.
const ProcessIdentity kGame{"/g/VRChat.exe", 77, 40};

TEST(CloseWindows, OnlyWhileTheIdentityHolds) {
  struct Case {
    const char* name;
    std::vector<TopLevelWindow> windows;
    std::optional<ProcessIdentity> current;  // none: the process ended
    std::vector<std::uint64_t> refused;
    bool listing_fails;
    std::optional<std::string> result;
    std::vector<std::uint64_t> posted;
  };
  const Case cases[] = {
      {"every window of the process", {window(1, 40), window(2, 41), window(3, 40)}, kGame, {}, false, std::nullopt,
       {1, 3}},
      {"no window", {window(2, 41)}, kGame, {}, false, "no closeable window", {}},
      {"a post fails", {window(1, 40), window(3, 40)}, kGame, {1}, false, "no closeable window", {1, 3}},
      {"listing fails", {window(1, 40)}, kGame, {}, true, "no closeable window", {}},
      {"id reused by another program", {window(1, 40)}, ProcessIdentity{"/other", 99, 40}, {}, false,
       "process identity changed", {}},
      {"process ended", {window(1, 40)}, std::nullopt, {}, false, "process ended", {}},
  };
  for (const auto& c : cases) {
    RecordingWindows windows;
    windows.windows = c.windows;
    windows.refused = c.refused;
    windows.listing_fails = c.listing_fails;
    const auto read = [&](pid_t) -> std::expected<ProcessIdentity, IdentityReadError> {
      // close_windows returns this text unchanged, so the row for an ended process expects it as
      // the result.
      if (!c.current) return std::unexpected(IdentityReadError{true, "process ended"});
      return *c.current;
    };
    EXPECT_EQ(close_windows(kGame, windows, read), c.result) << c.name;
    EXPECT_EQ(windows.posted, c.posted) << c.name;
  }
}

TEST(NamedProcesses, NamesIgnoreCaseAndEndedEntriesAreSkipped) {
  const auto list = [] {
    // Entries 5 and 8 differ only in case and both match; 6 matches by name but its identity read
    // says it ended; 7 has a name not asked for.
    return std::expected<std::vector<RunningProcess>, ProcessError>(std::vector<RunningProcess>{
        {"VRChat.exe", std::nullopt, 5}, {"steam.exe", std::nullopt, 6}, {"bash", std::nullopt, 7},
        {"vrchat.EXE", std::nullopt, 8}});
  };
  const auto read = [](pid_t pid) -> std::expected<ProcessIdentity, IdentityReadError> {
    if (pid == 6) return std::unexpected(IdentityReadError{true, "process ended"});
    return ProcessIdentity{"/p/" + std::to_string(pid), 1, static_cast<std::uint32_t>(pid)};
  };
  const auto found = list_named_processes({"vrchat.exe", "steam.exe"}, list, read);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].process_id, 5u);
  EXPECT_EQ((*found)[1].process_id, 8u);

  const auto denied = [](pid_t) -> std::expected<ProcessIdentity, IdentityReadError> {
    // `gone` is false here, so the entry is not skipped as an ended one: the whole listing fails.
    return std::unexpected(IdentityReadError{false, "Permission denied"});
  };
  EXPECT_EQ(list_named_processes({"bash"}, list, denied).error(), "unavailable");
  const auto no_list = [] {
    return std::expected<std::vector<RunningProcess>, ProcessError>(std::unexpected(ProcessError{}));
  };
  EXPECT_EQ(list_named_processes({"bash"}, no_list, read).error(), "unavailable");
}

TEST(ReadProcessIdentity, OwnProcessIsStableAndAnEndedOneIsGone) {
  const auto a = read_process_identity(::getpid());
  const auto b = read_process_identity(::getpid());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(a->executable_path, std::string(self, static_cast<std::size_t>(n)));
  const pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing buffers it copied from the test
  // process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // An exited child keeps its process id until it is waited for, so the wait must come before the
  // read that expects it gone.
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto gone = read_process_identity(child);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().gone);
}

}  // namespace
}  // namespace qor::orchestrator::window_close_test

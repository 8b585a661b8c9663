#include "platform/group_watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/group_watchdog_loop.h"
#include "tests/support/reporting_child.h"

namespace qor::platform::group_watchdog_test {
namespace {

bool ended(pid_t pid) { return test_support::process_ended(pid); }

bool ends_soon(pid_t pid) { return test_support::process_ends_soon(pid); }

// The watchdog as its own program, and the fork of its starter that stands
// in when the program is missing: a process that announced its group, and
// the grandchild it left there, end when the starter is killed outright.
TEST(GroupWatchdog, EndsAnnouncedGroupsWhenItsStarterIsKilled) {
  const char* bin = std::getenv("QOR_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string program = std::string(bin) + "/qor_group_watchdog";
  ASSERT_TRUE(std::filesystem::exists(program));
  const struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"the watchdog program", program},
      {"a fork standing in", "/nonexistent/qor_group_watchdog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ReportingChild<std::array<pid_t, 2>> starter([&](const auto& report) {
      std::array<pid_t, 2> pids = {-1, -1};
      const auto watchdog = start_group_watchdog(c.program);
      int out[2];
      if (!watchdog || ::pipe(out) != 0) {
        report(pids);
        return;
      }
      pids[0] = ::fork();
      if (pids[0] == 0) {
        ::setpgid(0, 0);
        announce_group(*watchdog, ::getpid());
        ::dup2(out[1], 1);
        ::execlp("sh", "sh", "-c", "sleep 61 & echo $!; exec sleep 62", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(out[1]);
      char line[32] = {};
      std::size_t n = 0;
      while (n + 1 < sizeof line && ::read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
      pids[1] = static_cast<pid_t>(std::atoi(line));
      report(pids);
    });
    ASSERT_TRUE(starter.reported());
    const auto pids = *starter.reported();
    for (pid_t pid : pids) ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t pid : pids) EXPECT_FALSE(ended(pid)) << pid;
    starter.end();
    for (pid_t pid : pids) {
      EXPECT_TRUE(ends_soon(pid)) << pid << " outlived the watchdog's starter";
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// The watchdog's list of groups across several of its growths: every group
// announced is held once, and pruning keeps a live group while dropping ids
// that name no group (above any pid the kernel hands out).
TEST(GroupWatchdog, GroupListGrowsAndPrunes) {
  watchdog::Groups groups;
  const pid_t live = ::getpgrp();
  const pid_t none = 5'000'000;
  const std::size_t many = watchdog::Groups::PAGE_IDS * 3 + 7;
  groups.add(live);
  for (std::size_t i = 0; i < many; ++i) groups.add(none + static_cast<pid_t>(i));
  for (std::size_t i = 0; i < many; i += 97) groups.add(none + static_cast<pid_t>(i));  // again: no copies
  ASSERT_EQ(groups.count, many + 1);
  EXPECT_EQ(groups.ids[0], live);
  for (std::size_t i = 0; i < many; ++i) ASSERT_EQ(groups.ids[i + 1], none + static_cast<pid_t>(i)) << i;
  groups.prune();
  ASSERT_EQ(groups.count, 1u);
  EXPECT_EQ(groups.ids[0], live);
}

}  // namespace
}  // namespace qor::platform::group_watchdog_test

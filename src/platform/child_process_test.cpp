#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/reporting_child.h"
#include "tests/support/temp_dir.h"

namespace qor::platform::child_process_test {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(ChildProcess, RunsWithFilteredEnvironmentAndPipes) {
  ::setenv("QOR_TEST_SECRET_TOKEN", "s3cret", 1);
  SpawnRequest r;
  r.program = "sh";
  r.args = {"-c", "printf '%s|%s' \"$QOR_TEST_SECRET_TOKEN\" \"$HOME\"; exit 3"};
  r.env_remove = {"QOR_TEST_SECRET_TOKEN"};
  r.stdout_mode = StdioMode::pipe;
  auto child = spawn_child(r);
  ASSERT_TRUE(child) << child.error();
  const std::string out = read_all(child->stdout_fd);
  EXPECT_EQ(out, std::string("|") + std::getenv("HOME"));
  EXPECT_EQ(wait_child(child->pid), 3);
}

TEST(ChildProcess, MissingProgramFailsAtSpawn) {
  SpawnRequest r;
  r.program = "/nonexistent/program";
  auto child = spawn_child(r);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("(os error 2)"), std::string::npos);
}

TEST(ChildProcess, StartsTheOpenedProgramAndPassesDescriptorThree) {
  const test_support::TempDir scratch;
  const std::string folder = scratch.path().string();
  const auto write_script = [](const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0755);
  };
  write_script(folder + "/tool", "#!/bin/sh\nprintf 'opened:'; cat <&3\n");
  write_script(folder + "/data", "passed bytes");
  const int program = ::open((folder + "/tool").c_str(), O_RDONLY | O_CLOEXEC);
  const int data = ::open((folder + "/data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  ASSERT_GE(data, 0);
  // The name now leads elsewhere; the opened file is what runs.
  write_script(folder + "/other", "#!/bin/sh\nprintf swapped\n");
  ASSERT_EQ(::rename((folder + "/other").c_str(), (folder + "/tool").c_str()), 0);

  SpawnRequest r;
  r.program = folder + "/tool";
  r.program_fd = program;
  r.pass_fd3 = data;
  r.stdout_mode = StdioMode::pipe;
  auto child = spawn_child(r);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_fd), "opened:passed bytes");
  EXPECT_EQ(wait_child(child->pid), 0);
  ::close(program);
  ::close(data);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool ended(pid_t pid) { return test_support::process_ended(pid); }

bool ends_soon(pid_t pid) { return test_support::process_ends_soon(pid); }

// A process that starts a child and is then killed outright: the child must
// not survive it.
TEST(ChildProcess, ChildDiesWhenItsStarterIsKilled) {
  test_support::ReportingChild<pid_t> starter([](const auto& report) {
    SpawnRequest r;
    r.program = "sleep";
    r.args = {"60"};
    auto child = spawn_child(r);
    report(child ? child->pid : -1);
  });
  ASSERT_TRUE(starter.reported());
  const pid_t grandchild = *starter.reported();
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(alive(grandchild));
  starter.end();
  // The orphan is re-parented (to init or a subreaper) and reaped there.
  EXPECT_TRUE(ends_soon(grandchild));
}

// A process inside the job: a child started from a thread that has ended
// lives on, and when the process is killed outright that child, another
// child and the grandchild it left in its group all end.
TEST(ChildProcess, JobEndsEveryGroupWhenItsProcessIsKilled) {
  test_support::ReportingChild<std::array<pid_t, 3>> starter([](const auto& report) {
    if (!enter_kill_on_close_job()) ::_exit(1);
    std::array<pid_t, 3> pids = {-1, -1, -1};
    std::thread([&] {
      SpawnRequest r;
      r.program = "sleep";
      r.args = {"60"};
      if (auto child = spawn_child(r)) pids[0] = child->pid;
    }).join();
    SpawnRequest tree;
    tree.program = "sh";
    tree.args = {"-c", "sleep 61 & echo $!; exec sleep 62"};
    tree.stdout_mode = StdioMode::pipe;
    if (auto child = spawn_child(tree)) {
      pids[1] = child->pid;
      char line[32] = {};
      std::size_t n = 0;
      while (n + 1 < sizeof line && ::read(child->stdout_fd, line + n, 1) == 1 && line[n] != '\n') ++n;
      pids[2] = static_cast<pid_t>(std::atoi(line));
    }
    report(pids);
  });
  ASSERT_TRUE(starter.reported());
  const auto pids = *starter.reported();
  for (pid_t pid : pids) ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended(pids[0])) << "the child of an ended thread was killed with the thread";
  for (pid_t pid : pids) EXPECT_FALSE(ended(pid)) << pid;

  starter.end();
  for (pid_t pid : pids) {
    EXPECT_TRUE(ends_soon(pid)) << pid << " outlived the job";
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

// A detached start inside the job: its own session, and it lives on when the
// process that started it is killed outright, while an ordinary child ends.
TEST(ChildProcess, DetachedStartOutlivesTheJob) {
  test_support::ReportingChild<std::array<pid_t, 2>> starter([](const auto& report) {
    if (!enter_kill_on_close_job()) ::_exit(1);
    std::array<pid_t, 2> pids = {-1, -1};
    SpawnRequest r;
    r.program = "sleep";
    r.args = {"60"};
    if (auto child = spawn_child(r)) pids[0] = child->pid;
    r.detached = true;
    if (auto child = spawn_child(r)) pids[1] = child->pid;
    report(pids);
  });
  ASSERT_TRUE(starter.reported());
  const auto pids = *starter.reported();
  ASSERT_GT(pids[0], 0);
  ASSERT_GT(pids[1], 0);
  EXPECT_EQ(::getsid(pids[1]), pids[1]);
  starter.end();
  EXPECT_TRUE(ends_soon(pids[0]));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended(pids[1])) << "the detached program ended with its starter";
  ::kill(pids[1], SIGKILL);
}

// Reads pid lines from `fd` until `count` have arrived or the pipe ends.
std::vector<pid_t> read_pids(int fd, std::size_t count) {
  std::vector<pid_t> pids;
  std::string line;
  char c;
  while (pids.size() < count && ::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    pids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
    line.clear();
  }
  return pids;
}

// A program that leaves descendants behind: one in a session of its own, one
// in a session of its own below a parent that exits at once, and one left in
// the program's group; each holds the program's standard output.
const char* const kEscapingTree =
    "setsid sleep 600 & echo $!; "
    "(setsid sh -c 'echo $$; exec sleep 601' &); "
    "sleep 602 & echo $!; "
    "sleep 0.2; exit 4";

SpawnRequest contained_shell(const std::string& script) {
  SpawnRequest r;
  r.program = "sh";
  r.args = {"-c", script};
  r.stdout_mode = StdioMode::pipe;
  r.contained = true;
  return r;
}

// A contained program's end is reported through its keeper, and ending the
// run ends every descendant it left, wherever it went.
TEST(ChildProcess, ContainedRunEndsEveryDescendant) {
  auto child = spawn_child(contained_shell(kEscapingTree));
  ASSERT_TRUE(child) << child.error();
  ASSERT_GT(child->keeper, 0);
  const auto pids = read_pids(child->stdout_fd, 3);
  ASSERT_EQ(pids.size(), 3u);
  // Two of them leave for sessions of their own (a pid is echoed before its
  // process has called setsid, so the count is awaited).
  const auto own_sessions = [&pids] {
    return std::count_if(pids.begin(), pids.end(), [](pid_t pid) { return ::getsid(pid) == pid; });
  };
  for (int i = 0; i < 400 && own_sessions() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(own_sessions(), 2);

  std::optional<int> status;
  for (int i = 0; i < 1000 && !status; ++i) {
    status = contained_program_status(*child);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4);
  for (pid_t pid : pids) EXPECT_FALSE(ended(pid)) << pid;

  end_contained_run(*child);
  EXPECT_TRUE(wait_contained_run(*child, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid << " outlived its run";
  // Nothing holds the output any more.
  EXPECT_EQ(read_all(child->stdout_fd), "");
  release_contained_run(*child);
}

// The keeper also ends the tree when the process that started it dies
// outright, and a program that cannot start is reported at the start.
TEST(ChildProcess, ContainedRunEndsWithItsStarter) {
  test_support::ReportingChild<std::array<pid_t, 3>> starter([](const auto& report) {
    if (!enter_kill_on_close_job()) ::_exit(1);
    std::array<pid_t, 3> pids = {-1, -1, -1};
    auto r = contained_shell("setsid sleep 600 & echo $!; (setsid sh -c 'echo $$; exec sleep 601' &); exec sleep 602");
    if (auto child = spawn_child(r)) {
      const auto escaped = read_pids(child->stdout_fd, 2);
      if (escaped.size() == 2) pids = {child->pid, escaped[0], escaped[1]};
    }
    report(pids);
  });
  ASSERT_TRUE(starter.reported());
  const auto pids = *starter.reported();
  for (pid_t pid : pids) ASSERT_GT(pid, 0);
  for (pid_t pid : pids) EXPECT_FALSE(ended(pid)) << pid;
  starter.end();
  for (pid_t pid : pids) {
    EXPECT_TRUE(ends_soon(pid)) << pid << " outlived the provider";
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }

  auto missing = contained_shell("true");
  missing.program = "/nonexistent/program";
  const auto failed = spawn_child(missing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error 2)"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace qor::platform

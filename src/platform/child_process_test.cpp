#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qor::platform {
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

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A process that starts a child and is then killed outright: the child must
// not survive it.
TEST(ChildProcess, ChildDiesWhenItsStarterIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::close(report[0]);
    SpawnRequest r;
    r.program = "sleep";
    r.args = {"60"};
    auto child = spawn_child(r);
    const pid_t pid = child ? child->pid : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(alive(grandchild));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // The orphan is re-parented (to init or a subreaper) and reaped there;
    // a zombie still answers kill(0), so look at its state too.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
    if (!f) {
      gone = true;
      break;
    }
    char state = 0;
    int ignored_pid = 0;
    char comm[64];
    if (std::fscanf(f, "%d %63s %c", &ignored_pid, comm, &state) == 3 && state == 'Z') gone = true;
    std::fclose(f);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qor::platform

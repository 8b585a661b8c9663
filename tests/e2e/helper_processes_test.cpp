// The helpers a test starts end with it, however it ends: a test's process
// that crashes leaves no helper holding the streams it inherited (which
// ctest reads to their end), so the crash fails that entry and the suite
// goes on.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "harness.h"
#include "tests/support/loopback_server.h"
#include "tests/support/reporting_child.h"

namespace qor::e2e::helper_processes_test {
namespace {

// Waits until no process holds the writing end of `fd` any more; false when
// that did not come within `limit` milliseconds (a bound for a test gone
// wrong: a helper that outlives its test never lets it come).
bool reaches_its_end(int fd, int limit) {
  char bytes[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, limit);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

TEST(HelperProcesses, EndWithATestThatCrashes) {
  enum class Helper { loopback_server, reporting_child };
  for (const Helper helper : {Helper::loopback_server, Helper::reporting_child}) {
    SCOPED_TRACE(helper == Helper::loopback_server ? "loopback server" : "reporting child");
    TempDir dir;
    int report[2], streams[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(streams), 0);
    // A stand-in for a test's process: it starts the helper, says which
    // process that is, and dies as a crash would, running no destructor.
    const pid_t crashing = ::fork();
    ASSERT_GE(crashing, 0);
    if (crashing == 0) {
      ::dup2(streams[1], 1);
      ::dup2(streams[1], 2);
      for (const int fd : {report[0], streams[0], streams[1]}) ::close(fd);
      pid_t started = -1;
      if (helper == Helper::loopback_server) {
        const auto* server = new test_support::LoopbackServer(dir.path());
        if (server->ok()) started = server->pid();
      } else {
        const auto* child = new test_support::ReportingChild<pid_t>([](const auto& say) { say(::getpid()); });
        started = child->reported().value_or(-1);
      }
      (void)!::write(report[1], &started, sizeof started);
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(streams[1]);
    pid_t started = -1;
    const bool reported = ::read(report[0], &started, sizeof started) == static_cast<ssize_t>(sizeof started);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(crashing, &status, 0), crashing);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(reported);
    ASSERT_GT(started, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started, 0));
    EXPECT_TRUE(reaches_its_end(streams[0], 60'000)) << "helper " << started << " outlived its test";
    ::close(streams[0]);
    if (pidfd >= 0) {
      // Gone, or ending: its descriptors closed, it is at most a zombie for
      // whoever inherited it.
      pollfd ended{pidfd, POLLIN, 0};
      const bool gone = ::poll(&ended, 1, 60'000) == 1;
      EXPECT_TRUE(gone) << "helper " << started << " still runs";
      if (!gone) ::kill(started, SIGKILL);
      ::close(pidfd);
    }
  }
}

}  // namespace
}  // namespace qor::e2e::helper_processes_test

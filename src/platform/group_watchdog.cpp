#include "platform/group_watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/file_lock.h"

namespace qor::platform {
namespace {

constexpr int PRUNE_INTERVAL_MS = 1000;

long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A group with no process left cannot be told apart from a later group that
// reuses its id, so it is dropped while it is still known to be empty.
void prune(std::vector<pid_t>& groups) {
  std::erase_if(groups, [](pid_t g) { return ::kill(-g, 0) != 0 && errno == ESRCH; });
}

[[noreturn]] void run_watchdog(int fd) {
  // Its own group, so that signals sent to the provider's group (a terminal's
  // interrupt, a shell killing the job) leave it running to do its work.
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "qor-watchdog", 0, 0, 0);
  // Hold nothing of the provider's: no lock, no journal, no standard stream
  // whose reader waits for end of file.
  if (fd > 0) ::close_range(0, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);

  std::vector<pid_t> groups;
  long long last_prune = now_ms();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, PRUNE_INTERVAL_MS);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      // One record per announcement; end of file once every writer is gone.
      std::int32_t g = 0;
      const ssize_t n = ::recv(fd, &g, sizeof g, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == static_cast<ssize_t>(sizeof g) && g > 1 &&
          std::find(groups.begin(), groups.end(), g) == groups.end()) {
        groups.push_back(g);
      }
    }
    if (now_ms() - last_prune >= PRUNE_INTERVAL_MS) {
      prune(groups);
      last_prune = now_ms();
    }
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  ::_exit(0);
}

}  // namespace

std::expected<int, std::string> start_group_watchdog() {
  // A socket rather than a pipe: sends never raise SIGPIPE should the
  // watchdog be gone, and each announcement stays one record.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(os_error_text(e));
  }
  if (pid == 0) {
    ::close(fds[1]);
    run_watchdog(fds[0]);
  }
  ::close(fds[0]);
  return fds[1];
}

void announce_group(int watchdog_fd, pid_t group) {
  const std::int32_t g = static_cast<std::int32_t>(group);
  ssize_t n;
  do {
    n = ::send(watchdog_fd, &g, sizeof g, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

}  // namespace qor::platform

#include "platform/group_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/file_lock.h"
#include "platform/group_watchdog_loop.h"

#include "support/fs/foreign_files.h"

namespace qor::platform {
namespace {

// The watchdog program's file name; it lies beside the program that starts it.
constexpr char WATCHDOG_PROGRAM[] = "qor_group_watchdog";

}  // namespace

std::string group_watchdog_program() {
  const auto exe = support::read_foreign_link("/proc/self/exe");
  if (!exe || exe->empty()) return {};
  const std::string_view own(*exe);
  const auto slash = own.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(own.substr(0, slash + 1)) + WATCHDOG_PROGRAM;
}

namespace {

// Starts the watchdog program at `path` with `fd` as its standard input and
// nothing else of ours. False when it cannot be started (it is missing, say).
bool spawn_watchdog_program(const std::string& path, int fd) {
  if (path.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t none;
  ::sigemptyset(&none);
  // Its own group from the start (see watchdog::run), no signal blocked, and
  // of our descriptors only the socket.
  bool ready = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK) == 0 &&
               ::posix_spawnattr_setpgroup(&attr, 0) == 0 && ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions, fd, 0) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions, 1) == 0;
  pid_t pid = -1;
  char arg0[] = "qor-watchdog";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  if (ready) ready = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp) == 0;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return ready;
}

}  // namespace

std::expected<int, std::string> start_group_watchdog() { return start_group_watchdog(group_watchdog_program()); }

std::expected<int, std::string> start_group_watchdog(const std::string& program) {
  // A socket rather than a pipe: sends never raise SIGPIPE should the
  // watchdog be gone, and each announcement stays one record.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  // The socket goes to the program as standard input, so it must not be one
  // of 0 to 2 itself (dup2 onto itself would keep it close-on-exec).
  if (fds[0] <= 2) {
    const int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(os_error_text(e));
    }
    ::close(fds[0]);
    fds[0] = moved;
  }
  if (spawn_watchdog_program(program, fds[0])) {
    ::close(fds[0]);
    return fds[1];
  }
  // Without the program, a copy of this process does the same work.
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(os_error_text(e));
  }
  if (pid == 0) {
    ::close(fds[1]);
    watchdog::run(fds[0]);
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

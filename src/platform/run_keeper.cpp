#include "platform/run_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fs/proc_reads.h"

namespace qor::platform {

namespace {

volatile sig_atomic_t g_keeper_end_asked = 0;

extern "C" void keeper_on_child(int) {}
extern "C" void keeper_on_end(int) { g_keeper_end_asked = 1; }

void keeper_handle(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// The decimal number at `p` (up to `end`); -1 when there is none.
long keeper_decimal(const char*& p, const char* end) {
  long value = -1;
  while (p < end && *p >= '0' && *p <= '9') {
    value = (value < 0 ? 0 : value * 10) + (*p - '0');
    ++p;
  }
  return value;
}

// The parent of process `pid` from /proc/<pid>/stat ("pid (comm) S ppid …",
// where comm may itself hold parentheses); -1 when it cannot be read.
long keeper_parent_of(const char* pid_text) {
  char text[512];
  const long n = support::read_proc_stat(pid_text, text, sizeof text);
  if (n <= 0) return -1;
  const char* end = text + n;
  const char* close = nullptr;
  for (const char* c = text; c < end; ++c) {
    if (*c == ')') close = c;
  }
  if (close == nullptr || end - close < 5) return -1;
  const char* p = close + 4;  // past ") S "
  return keeper_decimal(p, end);
}

// Sends SIGKILL to every direct child of this process, found in /proc: the
// program, and every descendant whose own parent has already gone (they are
// handed to this process, the nearest subreaper).
void keeper_kill_children(pid_t self) {
  const int proc = support::open_proc_listing();
  if (proc < 0) return;
  alignas(8) char entries[8192];
  for (;;) {
    const long n = support::read_proc_entries(proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, entries + offset + 16, sizeof length);
      const char* name = entries + offset + 19;
      offset += length;
      if (length == 0) break;
      const char* p = name;
      const long pid = keeper_decimal(p, name + 32);
      if (pid <= 0 || *p != '\0') continue;
      if (keeper_parent_of(name) == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(proc);
}

// Collects every child that has ended, reporting the program's status once.
// True when no child is left at all.
bool keeper_reap(pid_t program, int report_fd, bool& reported) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      if (ended == program && !reported) {
        send_keeper_note(report_fd, KEEPER_NOTE_ENDED, status);
        reported = true;
      }
      continue;
    }
    if (ended < 0 && errno == EINTR) continue;
    return ended < 0 && errno == ECHILD;
  }
}

}  // namespace

void send_keeper_note(int fd, std::int32_t kind, std::int32_t value) {
  const KeeperNote note{kind, value};
  ssize_t n;
  do {
    n = ::write(fd, &note, sizeof note);
  } while (n < 0 && errno == EINTR);
}

void run_keeper(pid_t program, int control_fd, int report_fd) {
  // Nothing of the provider's signal handling applies here.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) keeper_handle(sig, SIG_DFL);
  }
  keeper_handle(SIGPIPE, SIG_IGN);
  keeper_handle(SIGCHLD, keeper_on_child, SA_NOCLDSTOP);
  // Being asked to end by a signal ends the run as the provider would.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) keeper_handle(sig, keeper_on_end);

  // SIGCHLD stays blocked (the caller blocked it before starting the
  // program) except inside the wait, so none is lost between a reap and it.
  sigset_t waiting;
  ::sigprocmask(SIG_SETMASK, nullptr, &waiting);
  ::sigdelset(&waiting, SIGCHLD);
  bool reported = false;
  // A bound on the wait as well, should a signal's delivery be deferred.
  const timespec recheck{0, 50'000'000};
  while (g_keeper_end_asked == 0) {
    keeper_reap(program, report_fd, reported);
    pollfd control{control_fd, POLLIN, 0};
    const int rc = ::ppoll(&control, 1, &recheck, &waiting);
    if (rc > 0 || (rc < 0 && errno != EINTR)) break;
  }

  // Until it is reaped the program's id cannot name another group.
  if (!reported) ::kill(-program, SIGKILL);
  const pid_t self = ::getpid();
  timespec pause{0, 1'000'000};
  for (;;) {
    keeper_kill_children(self);
    if (keeper_reap(program, report_fd, reported)) break;
    ::nanosleep(&pause, nullptr);
    if (pause.tv_nsec < 64'000'000) pause.tv_nsec *= 2;
  }
  ::_exit(0);
}

}  // namespace qor::platform

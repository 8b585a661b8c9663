#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/file_lock.h"
#include "platform/group_watchdog.h"
#include "platform/run_keeper.h"
#include "support/fs/foreign_files.h"

extern char** environ;

namespace qor::platform {
namespace {

// Our end of the socket to the watchdog process, or -1 until the first child
// is started after enter_kill_on_close_job (and in programs that never call
// it). Close-on-exec, so no program we start keeps the watchdog waiting.
std::atomic<int> g_watchdog_fd{-1};

// Set by enter_kill_on_close_job: the watchdog program to start before the
// first child, and the lock under which it is started once.
std::mutex g_watchdog_mutex;
bool g_watchdog_wanted = false;
std::string g_watchdog_program;

std::mutex g_groups_mutex;
std::set<pid_t>* g_groups = nullptr;  // leaked on purpose: used from atexit

void kill_all_groups() {
  std::lock_guard<std::mutex> lock(g_groups_mutex);
  if (!g_groups) return;
  for (pid_t g : *g_groups)
    if (g > 1) ::kill(-g, SIGKILL);
}

void remember_group(pid_t g) {
  std::lock_guard<std::mutex> lock(g_groups_mutex);
  if (g_groups) g_groups->insert(g);
}

void forget_group(pid_t g) {
  std::lock_guard<std::mutex> lock(g_groups_mutex);
  if (g_groups) g_groups->erase(g);
}

std::vector<std::string> build_env(const SpawnRequest& r) {
  std::map<std::string, std::string> env;
  if (r.env) {
    env = *r.env;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  for (const auto& name : r.env_remove) env.erase(name);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct PipePair {
  int read = -1;
  int write = -1;
};

bool make_pipe(PipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes every descriptor but `a` and `b`: a keeper holds nothing of the
// provider's (no standard stream whose reader waits for its end, no other
// run's pipes).
void close_all_but(int a, int b) {
  if (a > b) std::swap(a, b);
  if (a > 0) ::close_range(0, static_cast<unsigned>(a) - 1, 0);
  if (b > a + 1) ::close_range(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1, 0);
  ::close_range(static_cast<unsigned>(b) + 1, ~0U, 0);
}

// The watchdog's socket for a child about to start: started with the first
// child that needs it, so a provider that never starts one never pays for
// it. -1 in a process that never entered the job; an error when the watchdog
// cannot be started, and then no child is started either.
std::expected<int, std::string> watchdog_for_child() {
  if (const int fd = g_watchdog_fd.load(); fd >= 0) return fd;
  std::lock_guard<std::mutex> lock(g_watchdog_mutex);
  if (!g_watchdog_wanted) return -1;
  if (const int fd = g_watchdog_fd.load(); fd >= 0) return fd;
  auto watchdog = start_group_watchdog(g_watchdog_program);
  if (!watchdog) return std::unexpected(watchdog.error());
  g_watchdog_fd.store(*watchdog);
  return *watchdog;
}

// In a child started with vfork, before its exec: every signal this process
// catches goes back to its default, so no handler of ours runs in the child
// on memory it borrows from us. Async-signal-safe.
void reset_caught_signals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

std::expected<void, std::string> enter_kill_on_close_job() {
  {
    std::lock_guard<std::mutex> lock(g_groups_mutex);
    if (g_groups) return {};
    g_groups = new std::set<pid_t>();
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return std::unexpected(os_error_text(errno));
  {
    // Found now, while the program beside ours is the one this process was
    // started from; started with the first child.
    std::lock_guard<std::mutex> lock(g_watchdog_mutex);
    g_watchdog_program = group_watchdog_program();
    g_watchdog_wanted = true;
  }
  std::atexit(kill_all_groups);
  return {};
}

std::expected<Child, std::string> spawn_child(const SpawnRequest& request) {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are made.
  // A detached child is outside every group the watchdog ends.
  int watchdog_fd = -1;
  if (!request.detached) {
    auto watchdog = watchdog_for_child();
    if (!watchdog) return std::unexpected(watchdog.error());
    watchdog_fd = *watchdog;
  }
  std::vector<std::string> argv_store;
  argv_store.push_back(request.arg0.value_or(request.program));
  argv_store.insert(argv_store.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = build_env(request);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  PipePair in, out, err, exec_report, keeper_control, keeper_report;
  auto cleanup = [&] {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write, &exec_report.read,
                    &exec_report.write, &keeper_control.read, &keeper_control.write, &keeper_report.read,
                    &keeper_report.write})
      close_fd(*fd);
  };
  if ((request.stdin_mode == StdioMode::pipe && !make_pipe(in)) ||
      (request.stdout_mode == StdioMode::pipe && !make_pipe(out)) ||
      (request.stderr_mode == StdioMode::pipe && !make_pipe(err)) || !make_pipe(exec_report) ||
      (request.contained && (!make_pipe(keeper_control) || !make_pipe(keeper_report)))) {
    const int e = errno;
    cleanup();
    return std::unexpected(os_error_text(e));
  }
  const int null_fd = support::open_null_device().release();
  const pid_t parent = ::getpid();
  const bool search_path = request.program.find('/') == std::string::npos;
  const char* cwd = request.cwd ? request.cwd->c_str() : nullptr;

  // The program's side: its group (or session), its place with the
  // watchdog, its standard streams, and the exec. `starter` is the process
  // that forked it. Async-signal-safe calls only.
  auto become_program = [&](pid_t starter) {
    if (request.detached) ::setsid();
    else ::setpgid(0, 0);
    if (request.detached) {
      // Outside every group the watchdog ends, and no death signal.
    } else if (watchdog_fd >= 0) {
      // Announced from here, before exec, so that no moment exists in which
      // the group runs unknown to the watchdog: should we die first, this
      // process still holds the socket until exec, and the watchdog then sees
      // it close with the group already on its list.
      announce_group(watchdog_fd, ::getpid());
    } else {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      if (::getppid() != starter) ::_exit(127);  // the starter died before we could ask
    }
    // Descriptors that must survive the placing of 0 to 3 move above them.
    int report_fd = exec_report.write;
    int program_fd = request.program_fd;
    int fd3 = request.pass_fd3;
    for (int* fd : {&report_fd, &program_fd, &fd3}) {
      if (*fd >= 0 && *fd <= 3) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
    }
    auto place = [&](StdioMode mode, int pipe_end, int target) {
      if (mode == StdioMode::pipe) ::dup2(pipe_end, target);
      else if (mode == StdioMode::null && null_fd >= 0) ::dup2(null_fd, target);
    };
    place(request.stdin_mode, in.read, 0);
    place(request.stdout_mode, out.write, 1);
    place(request.stderr_mode, err.write, 2);
    if (request.pass_fd3 >= 0 && (fd3 < 0 || ::dup2(fd3, 3) != 3)) {
      const int e = fd3 < 0 ? EBADF : errno;
      (void)!::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
    if (cwd && ::chdir(cwd) != 0) {
      const int e = errno;
      (void)!::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
    if (request.program_fd >= 0) {
      // Open across the exec, so that a script's interpreter can read it too.
      if (program_fd >= 0) ::fcntl(program_fd, F_SETFD, 0);
      ::fexecve(program_fd, argv.data(), envp.data());
    } else if (search_path) {
      ::execvpe(request.program.c_str(), argv.data(), envp.data());
    } else {
      ::execve(request.program.c_str(), argv.data(), envp.data());
    }
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  };

  // The keeper's side of a contained start: its own group, the subreaper
  // role, the program started below it, then nothing held but its two pipes.
  auto become_keeper = [&] {
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The keeper is this process's copy with one thread: its program is
    // started with vfork too, under the same rules, and SIGCHLD stays
    // blocked in the keeper afterwards.
    sigset_t all_signals, before, child_ended;
    ::sigfillset(&all_signals);
    ::sigprocmask(SIG_SETMASK, &all_signals, &before);
    const pid_t keeper = ::getpid();
    const pid_t program = ::vfork();
    if (program < 0) {
      const int e = errno;
      (void)!::write(exec_report.write, &e, sizeof e);
      ::_exit(127);
    }
    if (program == 0) {
      reset_caught_signals();
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      become_program(keeper);
    }
    child_ended = before;
    ::sigaddset(&child_ended, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &child_ended, nullptr);
    ::setpgid(program, program);
    send_keeper_note(keeper_report.write, KEEPER_NOTE_STARTED, program);
    close_all_but(keeper_control.read, keeper_report.write);
    run_keeper(program, keeper_control.read, keeper_report.write);
  };

  // A program is started with vfork: the child borrows our memory until its
  // exec instead of copying our page tables (a sanitizer build maps a great
  // deal, and every page we write after a fork faults once). So the child
  // does only system calls on what was built above, and runs none of our
  // signal handlers: every signal stays blocked until the handlers it would
  // reach are reset to their defaults, then the mask it should have is put
  // back for the program. A keeper runs on after the start, so it needs a
  // copy of its own: fork.
  sigset_t all_signals, caller_mask;
  ::sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &caller_mask);
  const pid_t pid = request.contained ? ::fork() : ::vfork();
  if (pid == 0) {
    if (request.contained) {
      ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
      become_keeper();
    }
    reset_caught_signals();
    ::sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    become_program(parent);
  }
  const int spawn_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (pid < 0) {
    cleanup();
    if (null_fd >= 0) ::close(null_fd);
    return std::unexpected(os_error_text(spawn_errno));
  }

  if (!request.detached && !request.contained) {
    ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
    remember_group(pid);
  }
  if (null_fd >= 0) ::close(null_fd);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(exec_report.write);
  close_fd(keeper_control.read);
  close_fd(keeper_report.write);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_report.read, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(exec_report.read);
  Child child{pid, in.write, out.read, err.read};
  if (request.contained) {
    child.keeper = pid;
    child.keeper_control = std::exchange(keeper_control.write, -1);
    child.keeper_report = std::exchange(keeper_report.read, -1);
    KeeperNote started;
    ssize_t got;
    do {
      got = ::read(child.keeper_report, &started, sizeof started);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof started) && started.kind == KEEPER_NOTE_STARTED) {
      child.pid = started.value;
      remember_group(child.pid);
    } else if (n != static_cast<ssize_t>(sizeof exec_errno)) {
      n = sizeof exec_errno;
      exec_errno = ECHILD;  // the keeper ended before it could start the program
    }
    ::fcntl(child.keeper_report, F_SETFL, ::fcntl(child.keeper_report, F_GETFL) | O_NONBLOCK);
  }
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    // A keeper ends at once: its program never ran.
    close_fd(child.keeper_control);
    ::waitpid(pid, nullptr, 0);
    close_fd(child.keeper_report);
    forget_group(child.pid);
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    return std::unexpected(os_error_text(exec_errno));
  }
  return child;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  forget_group(pid);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A pid of 0 or 1 would name the caller's own group or every process.
void kill_child_group(pid_t pid) {
  if (pid > 1) ::kill(-pid, SIGKILL);
}

std::optional<int> contained_program_status(Child& child) {
  while (!child.program_status && child.keeper_report >= 0) {
    KeeperNote note;
    const ssize_t n = ::read(child.keeper_report, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n == static_cast<ssize_t>(sizeof note)) {
      if (note.kind == KEEPER_NOTE_ENDED) child.program_status = note.value;
      continue;
    }
    // The keeper is gone without a word about the program.
    child.program_status = SIGKILL;
  }
  return child.program_status;
}

void end_contained_run(Child& child) { close_fd(child.keeper_control); }

bool wait_contained_run(Child& child, std::chrono::steady_clock::time_point until) {
  while (!child.keeper_reaped && child.keeper > 0) {
    const pid_t ended = ::waitpid(child.keeper, nullptr, WNOHANG);
    if (ended == child.keeper || (ended < 0 && errno != EINTR)) {
      child.keeper_reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  (void)contained_program_status(child);
  return true;
}

void release_contained_run(Child& child) {
  end_contained_run(child);
  (void)contained_program_status(child);
  close_fd(child.keeper_report);
  if (child.keeper > 0 && !child.keeper_reaped) {
    // Still ending processes that resist: collected whenever it is done.
    std::thread([keeper = child.keeper] { ::waitpid(keeper, nullptr, 0); }).detach();
  }
  child.keeper_reaped = true;
  forget_group(child.pid);
}

}  // namespace qor::platform

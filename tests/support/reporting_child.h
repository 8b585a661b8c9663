#pragma once
// Test-only: a forked process that does something a test needs done by a
// process other than its own (hold a lock, start children of its own),
// tells the test what came of it, and then waits to be killed outright.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "tests/support/child_lifeline.h"

namespace qor::test_support {

// Gone, or a zombie waiting to be reaped by whoever inherited it.
inline bool process_ended(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char state = 0;
  int ignored_pid = 0;
  char comm[64];
  const bool zombie = std::fscanf(f, "%d %63s %c", &ignored_pid, comm, &state) == 3 && state == 'Z';
  std::fclose(f);
  return zombie;
}

// Whether `pid` ends within five seconds.
inline bool process_ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for the signal that kills this process.
[[noreturn]] inline void wait_to_be_killed() {
  for (;;) ::pause();
}

// The child runs `body`, which sends one value through the `report` it is
// given (a value of a trivially copyable type: it crosses a pipe as bytes).
// When `body` returns the child waits to be killed; a body that must keep
// something alive (a lock it holds) waits inside itself, as
// wait_to_be_killed() does. The child is killed and reaped by end(), or at
// the latest when this goes out of scope, or with the thread that made this
// (so with the test's process, however that ends: see child_lifeline.h). The constructor returns once the
// value has arrived, or once the child has ended without sending it.
template <class T>
class ReportingChild {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using Report = std::function<void(const T&)>;

  explicit ReportingChild(const std::function<void(const Report&)>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(test);
      ::close(pipe_ends[0]);
      body([&](const T& value) { (void)!::write(pipe_ends[1], &value, sizeof value); });
      wait_to_be_killed();
    }
    ::close(pipe_ends[1]);
    got_ = pid_ > 0 && ::read(pipe_ends[0], &value_, sizeof value_) == static_cast<ssize_t>(sizeof value_);
    ::close(pipe_ends[0]);
  }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;
  ~ReportingChild() { end(); }

  // The value the child sent; none when it sent none.
  std::optional<T> reported() const { return got_ ? std::optional<T>(value_) : std::nullopt; }

  // Kills the child outright (SIGKILL: nothing of it runs any more) and
  // reaps it. Does nothing the second time.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;             // the child while it lives; -1 once ended or when the fork failed
  // As the child sent it, and whether it did. The value is never left
  // unset, so no optimiser sees a read of an unset value where a test takes
  // the report after checking that it came (GCC warned so under -O1).
  T value_{};
  bool got_ = false;
};

}  // namespace qor::test_support

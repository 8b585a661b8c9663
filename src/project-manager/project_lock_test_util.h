#pragma once
// Test-only: the project lock held by another process, as a second provider
// on the machine (or one that is then killed) holds it. Header-only, so the
// test binaries of the components above can use it too.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "project-manager/project_lock.h"

namespace qor::pm::testing {

// A forked child that takes the project lock of `project` as `holder` and
// keeps it until it is killed: by end(), or at the latest when this goes out
// of scope. The constructor returns once the child has tried.
class LockInAnotherProcess {
 public:
  LockInAnotherProcess(const std::filesystem::path& project, const LockHolder& holder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      auto lock = acquire_project_lock(project, holder);
      const char byte = lock ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    char byte = 0;
    if (child_ > 0 && ::read(ready[0], &byte, 1) == 1) holds_ = byte == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  LockInAnotherProcess(const LockInAnotherProcess&) = delete;
  LockInAnotherProcess& operator=(const LockInAnotherProcess&) = delete;
  ~LockInAnotherProcess() { end(); }

  // True when the child said it holds the lock.
  bool holds() const { return holds_; }

  // Kills the child outright and reaps it: the system drops its lock and the
  // document it wrote stays behind. Does nothing the second time.
  void end() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;    // the holder while it lives; -1 once ended or when the fork failed
  bool holds_ = false;  // as the child reported
};

}  // namespace qor::pm::testing

#pragma once
// Test-only: what a process a test forks calls first, so that it ends with
// the test's process however that ends. A helper a test starts (a loopback
// server, a child holding a lock, a stand-in) is otherwise ended only by the
// test's own clean-up, which a crash never runs: it would live on, holding
// the standard streams it inherited, which ctest reads to their end, and the
// whole suite would wait for it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace qor::test_support {

// Called in the child right after fork (async-signal-safe calls only):
// the kernel kills the child (SIGKILL) when the thread of `parent` that
// forked it ends, and so when `parent` ends in any way; a child whose parent
// ended before the call ends at once. Start helpers from a thread that
// lives as long as they should (a test's own thread).
inline void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) ::_exit(127);
}

}  // namespace qor::test_support

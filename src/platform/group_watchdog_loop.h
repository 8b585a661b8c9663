#pragma once
// The watchdog's whole life, shared by the small watchdog program and by the
// forked copy the provider falls back to when that program is missing. Only
// system calls: no C++ library, so the program stays a few kilobytes that
// load with the C library alone, and no allocator, whose locks another
// thread of the provider may have held at the fork.

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qor::platform::watchdog {

constexpr int PRUNE_INTERVAL_MS = 1000;

inline long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The groups announced and not yet seen empty.
struct Groups {
  static constexpr size_t PAGE_IDS = 4096 / sizeof(pid_t);

  pid_t* ids = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  void add(pid_t g) {
    for (size_t i = 0; i < count; ++i)
      if (ids[i] == g) return;
    if (count == capacity) {
      // Whole pages from the kernel, twice as many each time.
      const size_t grown = capacity == 0 ? PAGE_IDS : capacity * 2;
      void* more = ::mmap(nullptr, grown * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (more == MAP_FAILED) return;  // out of memory: the group is not watched
      auto* moved = static_cast<pid_t*>(more);
      for (size_t i = 0; i < count; ++i) moved[i] = ids[i];
      if (ids != nullptr) ::munmap(ids, capacity * sizeof(pid_t));
      ids = moved;
      capacity = grown;
    }
    ids[count++] = g;
  }

  // A group with no process left cannot be told apart from a later group
  // that reuses its id, so it is dropped while it is still known to be empty.
  void prune() {
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (::kill(-ids[i], 0) != 0 && errno == ESRCH) continue;
      ids[kept++] = ids[i];
    }
    count = kept;
  }
};

// Keeps `fd` (the watchdog's end of the socket) and nothing else, reads
// announcements until every writer is gone, then kills every group it holds
// and exits.
[[noreturn]] inline void run(int fd) {
  // Its own group, so that signals sent to the provider's group (a terminal's
  // interrupt, a shell killing the job) leave it running to do its work.
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "qor-watchdog", 0, 0, 0);
  // Hold nothing of the provider's: no lock, no journal, no standard stream
  // whose reader waits for end of file.
  if (fd > 0) ::close_range(0, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);

  Groups groups;
  long long last_prune = now_ms();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, PRUNE_INTERVAL_MS);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      // One record per announcement; end of file once every writer is gone.
      int32_t g = 0;
      const ssize_t n = ::recv(fd, &g, sizeof g, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == static_cast<ssize_t>(sizeof g) && g > 1) groups.add(g);
    }
    if (now_ms() - last_prune >= PRUNE_INTERVAL_MS) {
      groups.prune();
      last_prune = now_ms();
    }
  }
  for (size_t i = 0; i < groups.count; ++i) ::kill(-groups.ids[i], SIGKILL);
  ::_exit(0);
}

}  // namespace qor::platform::watchdog

/*
 * Thin wrappers over system calls that work in the caller's buffers and a small stack array,
 * keeping no state between calls.
 */
#include "support/fs/proc_reads.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::support {

int open_proc_listing() { return ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

long read_proc_entries(int proc, char* buffer, std::size_t size) {
  return ::syscall(SYS_getdents64, proc, buffer, size);
}

long read_proc_stat(const char* pid_text, char* buffer, std::size_t size) {
  char path[64] = "/proc/";
  std::size_t at = 6;
  // The bound leaves room for "/stat" and its terminator, 6 bytes; "42" gives "/proc/42/stat".
  for (const char* c = pid_text; *c != '\0' && at < sizeof path - 6; ++c) path[at++] = *c;
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n;
}

}  // namespace qor::support

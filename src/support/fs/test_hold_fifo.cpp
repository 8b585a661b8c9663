/*
 * Blocks a caller in open and then in read on a FIFO until its writing end is closed, throwing
 * away whatever arrives.
 */
#include "support/fs/test_hold_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qor::support {

#ifdef QOR_TESTING
void wait_at_test_fifo(std::string_view folder, std::string_view point) {
  const std::string fifo = std::string(folder) + "/" + std::string(point);
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    // A signal must not cut the wait short, so EINTR reads again.
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}
#endif

}  // namespace qor::support

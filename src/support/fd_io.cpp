/*
 * Moves bytes between descriptors, carrying on after interrupted calls and short writes; both
 * functions return 0 or an errno value.
 */
#include "support/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qor::support {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress would loop forever
    // A write may take only part of the bytes; the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int copy_descriptor(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // A failure leaves the blocks already copied in `to`.
    if (const int e = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); e != 0) return e;
  }
}

}  // namespace qor::support

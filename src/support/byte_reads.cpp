/*
 * Reads binary data at given offsets without moving the descriptor's own position, and decodes
 * integers independently of the host's byte order.
 */
#include "support/byte_reads.h"

#include <unistd.h>

#include <cerrno>

namespace qor::support {

bool pread_exact(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t little_endian(const void* p, int width) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  std::uint64_t v = 0;
  // Starts at the most significant byte: 34 12 with width 2 gives 0x12, then 0x1234.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace qor::support

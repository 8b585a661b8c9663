#include "support/fs/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qor::support {

int write_all(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t taken = 0;
  const auto answer = [&](int error) {
    if (written != nullptr) *written = taken;
    return error;
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return answer(errno);
    }
    if (n == 0) return answer(EIO);  // no progress would loop forever
    bytes.remove_prefix(static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
  return answer(0);
}

}  // namespace qor::support

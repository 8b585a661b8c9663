#include "support/waking_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qor::support {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::ring() const {
  if (!fd_) return;
  const std::uint64_t one = 1;
  // Fails only with the counter at its top (EAGAIN), which is still readable.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeFd::clear(int fd) {
  if (fd < 0) return;
  std::uint64_t count = 0;
  // Reading sets the counter back to 0; nothing rung leaves EAGAIN.
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace qor::support

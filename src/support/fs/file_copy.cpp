/*
 * Moves bytes between two descriptors in up to two stages that share one running total: a loop of
 * copy_file_range calls and, when the kernel refuses that pair, a loop of reads and writes. Both
 * use the descriptors' own offsets, so the second stage resumes where the first got to without a
 * seek. Every return goes through one lambda that reports the total.
 */
#include "support/fs/file_copy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "support/fs/fd_io.h"

namespace qor::support {

int copy_file_bytes(int from, int to, const CopyStop& stop, std::uint64_t* copied, std::uint64_t limit) {
  std::uint64_t total = 0;
  const auto done = [&](int error) {
    if (copied != nullptr) *copied = total;
    return error;
  };
  bool ranged = true;
  while (ranged) {
    if (total >= limit) return done(0);
    if (stop && stop()) return done(ECANCELED);
    // `limit - total` cannot wrap below zero: the check at the top of the loop has returned once
    // total reaches limit.
    const ssize_t moved =
        ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(std::min(COPY_CHUNK_BYTES, limit - total)), 0);
    if (moved == 0) return done(0);
    if (moved > 0) {
      total += static_cast<std::uint64_t>(moved);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return done(errno);
    ranged = false;
  }
  std::array<char, 65'536> chunk{};
  // Starts full so that `stop` is asked before the first read too; after that, 128 full reads of
  // 64 KiB pass between questions.
  std::uint64_t since_poll = COPY_CHUNK_BYTES;
  for (;;) {
    if (total >= limit) return done(0);
    if (since_poll >= COPY_CHUNK_BYTES) {
      if (stop && stop()) return done(ECANCELED);
      since_poll = 0;
    }
    const ssize_t got =
        ::read(from, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - total)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done(errno);
    if (got == 0) return done(0);
    std::size_t written = 0;
    const int error = write_all(to, std::string_view(chunk.data(), static_cast<std::size_t>(got)), &written);
    // A chunk written in part still counts what reached the target.
    total += written;
    if (error != 0) return done(error);
    since_poll += static_cast<std::uint64_t>(got);
  }
}

}  // namespace qor::support

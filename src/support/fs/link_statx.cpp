/*
 * Wraps one statx call that names the path from the working directory when it is relative.
 */
#include "support/fs/link_statx.h"

#include <fcntl.h>

namespace qor::support {

std::optional<struct statx> link_statx(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  return st;
}

}  // namespace qor::support

/*
 * Turns one statvfs call into byte counts.
 */
#include "support/fs/free_space.h"

#include <sys/statvfs.h>

namespace qor::support {

std::optional<FreeSpace> free_space_of(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // Block counts are in units of f_frsize, and widened before multiplying so that the product is
  // computed in 64 bits.
  return FreeSpace{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                   static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

}  // namespace qor::support

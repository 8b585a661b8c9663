/*
 * Queries one name relative to the folder's descriptor; a refused name and a failed call give the
 * same empty result.
 */
#include "support/fs/entry_statx.h"

#include <fcntl.h>

#include <string>

namespace qor::support {

std::optional<struct statx> entry_statx(const BeneathDir& folder, std::string_view name) {
  // A NUL would end the name early at c_str(): "a\0b" would query "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string entry(name);
  struct statx st {};
  if (::statx(folder.fd(), entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  return st;
}

}  // namespace qor::support

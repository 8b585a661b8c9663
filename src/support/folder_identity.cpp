/*
 * Compares folders by device and inode number together, since an inode number is unique only
 * within its device.
 */
#include "support/folder_identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "support/fs/foreign_files.h"

namespace qor::support {

std::expected<FolderIdentity, int> folder_identity(const BeneathDir& folder) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return std::unexpected(errno);
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool path_names_folder(const std::filesystem::path& path, const FolderIdentity& held) {
  const auto found = foreign_status(path);
  // An error and an empty result are both ruled out before the status is dereferenced, and both
  // answer false.
  if (!found || !*found || !S_ISDIR((*found)->st_mode)) return false;
  return FolderIdentity{static_cast<std::uint64_t>((*found)->st_dev), static_cast<std::uint64_t>((*found)->st_ino)} == held;
}

}  // namespace qor::support

#include "support/fs/real_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace qor::support {

std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path) {
  // The system sees a path up to its first NUL: a name holding one is not
  // the name the caller meant.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno != 0 ? errno : EINVAL);
  return std::filesystem::path(resolved.get());
}

std::expected<std::filesystem::path, int> real_path_of(const BeneathDir& folder) {
  struct stat held {};
  if (::fstat(folder.fd(), &held) != 0) return std::unexpected(errno);
  // The kernel's own link for the descriptor names the folder it holds.
  auto resolved = real_path("/proc/self/fd/" + std::to_string(folder.fd()));
  if (!resolved) return std::unexpected(resolved.error());
  // A removed folder's link text names no folder (or, by chance, another
  // folder of the same name): only a path that leads to this one is its.
  struct stat there {};
  if (::stat(resolved->c_str(), &there) != 0) return std::unexpected(errno == ENOTDIR ? ENOENT : errno);
  if (there.st_dev != held.st_dev || there.st_ino != held.st_ino) return std::unexpected(ENOENT);
  return resolved;
}

}  // namespace qor::support

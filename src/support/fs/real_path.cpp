#include "support/fs/real_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qor::support {

std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path) {
  // The system sees a path up to its first NUL: a name holding one is not
  // the name the caller meant.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno != 0 ? errno : EINVAL);
  return std::filesystem::path(resolved.get());
}

}  // namespace qor::support

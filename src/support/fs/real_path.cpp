#include "support/fs/real_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qor::support {

std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno != 0 ? errno : EINVAL);
  return std::filesystem::path(resolved.get());
}

}  // namespace qor::support

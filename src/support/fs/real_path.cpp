#include "support/fs/real_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qor::support {

std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::filesystem::path(resolved.get());
}

}  // namespace qor::support

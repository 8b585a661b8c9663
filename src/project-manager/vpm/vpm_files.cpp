#include "project-manager/vpm/vpm_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qor::pm::vpm {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<support::BeneathDir, support::BeneathError> open_folder_of(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  return support::open_or_make_root(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace qor::pm::vpm

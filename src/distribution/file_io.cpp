#include "distribution/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "support/beneath_root.h"

namespace qor::dist {

Error os_error_text(int err, const std::filesystem::path& path) {
  const std::string message = std::system_category().message(err);
  if (path.empty()) return fmt::format("{} (os error {})", message, err);
  return fmt::format("{} (os error {}): {}", message, err, path.string());
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  support::OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(os_error_text(errno, path));
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno, path));
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno, path));
    }
    if (n == 0) return std::unexpected(fmt::format("failed to write whole buffer: {}", path.string()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

EntryKind entry_kind_nofollow(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::missing;
  return S_ISLNK(st.st_mode) ? EntryKind::link : EntryKind::other;
}

}  // namespace qor::dist

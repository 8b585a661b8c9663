// BeneathDir's calls on one entry of the folder itself (see beneath_root.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fs/beneath_root.h"

namespace qor::support {

namespace {

BeneathError entry_error(const char* operation, const std::filesystem::path& path, int error_number) {
  return BeneathError{error_number, std::string(operation) + " " + path.string() + ": " + std::strerror(error_number)};
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// `name` as a C string without an allocation: names are at most NAME_MAX
// bytes, and a longer one is ENAMETOOLONG before any call.
struct EntryName {
  explicit EntryName(std::string_view name) : fits(name.size() < sizeof text) {
    if (fits) {
      std::memcpy(text, name.data(), name.size());
      text[name.size()] = '\0';
    }
  }
  bool fits;
  char text[NAME_MAX + 1];
};

}  // namespace

std::expected<struct stat, BeneathError> BeneathDir::entry_status(std::string_view name, bool follow_link) const {
  if (!is_plain_name(name)) return std::unexpected(entry_error("examine", joined(name), EINVAL));
  const EntryName entry(name);
  if (!entry.fits) return std::unexpected(entry_error("examine", joined(name), ENAMETOOLONG));
  struct stat st {};
  if (::fstatat(fd(), entry.text, &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(entry_error("examine", joined(name), errno));
  return st;
}

std::expected<OwnedFd, BeneathError> BeneathDir::open_entry_for_reading(std::string_view name,
                                                                       struct stat& status) const {
  if (!is_plain_name(name)) return std::unexpected(entry_error("open", joined(name), EINVAL));
  const EntryName entry(name);
  if (!entry.fits) return std::unexpected(entry_error("open", joined(name), ENAMETOOLONG));
  OwnedFd file(::openat(fd(), entry.text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(entry_error("open", joined(name), errno));
  if (::fstat(file.get(), &status) != 0) return std::unexpected(entry_error("examine", joined(name), errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(entry_error("open", joined(name), EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected(entry_error("open", joined(name), EINVAL));
  return file;
}

std::expected<void, BeneathError> BeneathDir::change_entry_mode(std::string_view name, mode_t mode) const {
  if (!is_plain_name(name)) return std::unexpected(entry_error("change the mode of", joined(name), EINVAL));
  const EntryName entry(name);
  if (!entry.fits) return std::unexpected(entry_error("change the mode of", joined(name), ENAMETOOLONG));
  if (::fchmodat(fd(), entry.text, mode, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(entry_error("change the mode of", joined(name), errno));
  return {};
}

std::expected<std::optional<OwnedFd>, BeneathError> BeneathDir::create_linkable(mode_t mode) const {
  OwnedFd file(::openat(fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (file.get() >= 0) return std::optional<OwnedFd>(std::move(file));
  // A kernel or file system without unnamed files answers one of these.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<OwnedFd>();
  return std::unexpected(entry_error("create a file in", path(), errno));
}

std::expected<void, BeneathError> BeneathDir::link_unnamed(int file, std::string_view name) const {
  if (!is_plain_name(name)) return std::unexpected(entry_error("link", joined(name), EINVAL));
  const EntryName entry(name);
  if (!entry.fits) return std::unexpected(entry_error("link", joined(name), ENAMETOOLONG));
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, self, fd(), entry.text, AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(entry_error("link", joined(name), errno));
  return {};
}

}  // namespace qor::support

// BeneathDir's calls on one entry of the folder itself (see beneath_root.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Whether a descriptor is linked by itself (AT_EMPTY_PATH), which takes a
// privilege, or on newer kernels being the one who opened it: 0 not yet
// tried, 1 works, 2 refused (linked through /proc from then on).
std::atomic<int> g_link_by_descriptor{0};
std::atomic<int> g_refuse_link_by_descriptor{0};  // a test's stand-in answer, 0 for none

// Links `file` at `name` of `dir` by its descriptor; 0, or the errno.
int link_descriptor(int file, int dir, const char* name) {
  const int refused = g_refuse_link_by_descriptor.load(std::memory_order_relaxed);
  if (refused != 0) return refused;
  return ::linkat(file, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

namespace beneath_testing {
void refuse_link_by_descriptor_with(int error_number) {
  g_refuse_link_by_descriptor.store(error_number);
  g_link_by_descriptor.store(0);
}
}  // namespace beneath_testing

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

std::expected<std::string, BeneathError> BeneathDir::entry_link_target(std::string_view name) const {
  if (!is_plain_name(name)) return std::unexpected(entry_error("read the link", joined(name), EINVAL));
  const EntryName entry(name);
  if (!entry.fits) return std::unexpected(entry_error("read the link", joined(name), ENAMETOOLONG));
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd(), entry.text, target.data(), target.size());
    if (n < 0) return std::unexpected(entry_error("read the link", joined(name), errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return std::unexpected(entry_error("read the link", joined(name), ENAMETOOLONG));
    target.resize(target.size() * 4);
  }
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
  // By the descriptor itself where the kernel lets this process; a refusal
  // there (ENOENT, or EPERM from a sandbox) is answered through /proc, and
  // once /proc links where the descriptor was refused, /proc it is.
  const int by_descriptor = g_link_by_descriptor.load(std::memory_order_relaxed);
  int refused = 0;
  if (by_descriptor != 2) {
    const int e = link_descriptor(file, fd(), entry.text);
    if (e == 0) {
      if (by_descriptor == 0) g_link_by_descriptor.store(1, std::memory_order_relaxed);
      return {};
    }
    if (e != ENOENT && e != EPERM) return std::unexpected(entry_error("link", joined(name), e));
    refused = e;
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, self, fd(), entry.text, AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(entry_error("link", joined(name), errno));
  if (refused != 0 && by_descriptor == 0) g_link_by_descriptor.store(2, std::memory_order_relaxed);
  return {};
}

}  // namespace qor::support

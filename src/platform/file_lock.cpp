#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qor::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

FileLockError lock_error(FileLockError::Kind kind, int err) { return FileLockError{kind, os_error_text(err), err}; }

// Opens `path` (created when missing, never truncated) and sets an exclusive
// OFD lock on the range without waiting; length 0 reaches to the end of the
// file, however far it grows. Returns the open descriptor.
std::expected<int, FileLockError> open_and_lock(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                                bool follow_links = true) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW | O_NONBLOCK), 0644);
  if (fd < 0) return std::unexpected(lock_error(FileLockError::Kind::io, errno));
  if (!follow_links) {
    // Only a regular file of that name is ours to lock and write: a FIFO or
    // a device someone left there is refused like a link.
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
      ::close(fd);
      return std::unexpected(lock_error(FileLockError::Kind::io, err));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    ::close(fd);
    const auto kind = (err == EAGAIN || err == EACCES) ? FileLockError::Kind::busy : FileLockError::Kind::io;
    return std::unexpected(lock_error(kind, err));
  }
  return fd;
}

}  // namespace

std::expected<ExclusiveFileLock, FileLockError> ExclusiveFileLock::try_acquire(const std::string& path,
                                                                                bool follow_links) {
  auto fd = open_and_lock(path, 0, 0, follow_links);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return ExclusiveFileLock(*fd);
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ExclusiveRangeLock, FileLockError> ExclusiveRangeLock::try_acquire(const std::string& path,
                                                                               std::uint64_t offset,
                                                                               std::uint64_t length) {
  // Length 0 would mean "to the end of the file" to the kernel.
  if (length == 0) return std::unexpected(lock_error(FileLockError::Kind::io, EINVAL));
  auto fd = open_and_lock(path, offset, length, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return ExclusiveRangeLock(*fd, offset, length);
}

ExclusiveRangeLock::ExclusiveRangeLock(ExclusiveRangeLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

ExclusiveRangeLock& ExclusiveRangeLock::operator=(ExclusiveRangeLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

ExclusiveRangeLock::~ExclusiveRangeLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, FileLockError> ExclusiveRangeLock::release() {
  if (fd_ < 0) return {};
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset_);
  fl.l_len = static_cast<off_t>(length_);
  const int rc = ::fcntl(fd_, F_OFD_SETLK, &fl);
  const int err = errno;
  ::close(std::exchange(fd_, -1));
  if (rc != 0) return std::unexpected(lock_error(FileLockError::Kind::io, err));
  return {};
}

}  // namespace qor::platform

#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/fs/owned_fd.h"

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

// Sets an exclusive OFD lock on the range of `fd` without waiting: 0, or
// the fcntl errno (EAGAIN or EACCES when another description holds it).
int lock_range(int fd, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

bool busy_errno(int err) { return err == EAGAIN || err == EACCES; }

// A regular file whose only name is the one it was reached by: the one kind
// of lock file a holder may write into.
bool own_lock_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// How often the open, lock and check of a lock file is tried before giving up.
constexpr int kLockAttempts = 8;

// Puts a fresh empty file at `name` of `folder` when what stands there is
// still not a lock file of its own, judged again while this process holds
// the flock of the folder, so that of two acquirers that both met the same
// stranger only the first replaces it. `busy` when another replacer holds
// the flock.
std::expected<void, FileLockError> replace_stranger(const support::BeneathDir& folder, const std::string& name) {
  support::OwnedFd guard(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!guard) return std::unexpected(lock_error(FileLockError::Kind::io, errno));
  if (::flock(guard.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return std::unexpected(lock_error(err == EWOULDBLOCK ? FileLockError::Kind::busy : FileLockError::Kind::io, err));
  }
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (own_lock_file(st)) return {};  // someone put a good one there meanwhile
    if (S_ISDIR(st.st_mode)) return std::unexpected(lock_error(FileLockError::Kind::io, EISDIR));
  } else if (errno != ENOENT) {
    return std::unexpected(lock_error(FileLockError::Kind::io, errno));
  }
  // A new file renamed over the name: what stood there loses this name only.
  auto written = folder.write_file(name, "", 0644, /*sync=*/false);
  if (!written) return std::unexpected(lock_error(FileLockError::Kind::io, written.error().error_number));
  return {};
}

}  // namespace

std::expected<ExclusiveFileLock, FileLockError> ExclusiveFileLock::try_acquire(const std::string& path,
                                                                                bool follow_links) {
  auto fd = open_and_lock(path, 0, 0, follow_links);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return ExclusiveFileLock(*fd);
}

std::expected<ExclusiveRangeLock, FileLockError> ExclusiveRangeLock::try_acquire_beneath(
    const support::BeneathDir& folder, std::string_view name, std::uint64_t offset, std::uint64_t length) {
  // Length 0 would mean "to the end of the file" to the kernel.
  if (length == 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(lock_error(FileLockError::Kind::io, EINVAL));
  }
  const std::string file(name);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Non-blocking, so a FIFO there never holds the open; never through a
    // link at the name.
    support::OwnedFd fd(
        ::openat(folder.fd(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    struct stat st {};
    if (!fd) {
      const int err = errno;
      // A link (ELOOP), a socket (ENXIO) or a file we may not write (EACCES,
      // EPERM: a user's file linked there) is replaced below when the name
      // shows a stranger; other failures are the answer.
      if (err != ELOOP && err != ENXIO && err != EACCES && err != EPERM && err != EROFS) {
        return std::unexpected(lock_error(FileLockError::Kind::io, err));
      }
      if (::fstatat(folder.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || own_lock_file(st)) {
        return std::unexpected(lock_error(FileLockError::Kind::io, err));
      }
    } else if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected(lock_error(FileLockError::Kind::io, errno));
    }
    if (!fd || !own_lock_file(st)) {
      (void)fd.close();
      if (auto replaced = replace_stranger(folder, file); !replaced) return std::unexpected(std::move(replaced.error()));
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (const int err = lock_range(fd.get(), offset, length); err != 0) {
      return std::unexpected(lock_error(busy_errno(err) ? FileLockError::Kind::busy : FileLockError::Kind::io, err));
    }
    // The name may have been given to another file between the open and the
    // lock (a replacer, or a stranger): then this lock guards nothing, and
    // closing the descriptor drops it again.
    struct stat now {};
    struct stat named {};
    if (::fstat(fd.get(), &now) == 0 && own_lock_file(now) &&
        ::fstatat(folder.fd(), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == now.st_dev &&
        named.st_ino == now.st_ino) {
      return ExclusiveRangeLock(fd.release(), offset, length);
    }
  }
  return std::unexpected(lock_error(FileLockError::Kind::io, EAGAIN));
}

bool ExclusiveRangeLock::sole_name() const {
  struct stat st {};
  return fd_ && ::fstat(fd_.get(), &st) == 0 && own_lock_file(st);
}

std::expected<void, FileLockError> ExclusiveRangeLock::release() {
  if (!fd_) return {};
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset_);
  fl.l_len = static_cast<off_t>(length_);
  const int rc = ::fcntl(fd_.get(), F_OFD_SETLK, &fl);
  const int err = errno;
  (void)fd_.close();
  if (rc != 0) return std::unexpected(lock_error(FileLockError::Kind::io, err));
  return {};
}

}  // namespace qor::platform

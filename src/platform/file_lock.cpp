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

FileLockError lock_io_error(int err) { return lock_error(FileLockError::Kind::io, err); }

bool busy_errno(int err) { return err == EAGAIN || err == EACCES || err == EWOULDBLOCK; }

// A refusal of a lock call: `busy` for one another holder has, else `io`.
FileLockError refusal(int err) {
  return lock_error(busy_errno(err) ? FileLockError::Kind::busy : FileLockError::Kind::io, err);
}

// flock() without waiting (an interrupted call tried again): 0 or the errno.
int flock_now(int fd, int operation) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Locks the open lock file `fd` as `spec` says, without waiting: 0 or the
// errno (EAGAIN, EACCES or EWOULDBLOCK when another description holds it).
int lock_file(int fd, const NameLock::Spec& spec) {
  if (spec.file == NameLock::FileHold::whole_file) return flock_now(fd, LOCK_EX);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(spec.offset);
  fl.l_len = static_cast<off_t>(spec.length);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// Whether `name` of `folder` leads, as a name, to the open file `fd`.
bool still_at_name(const support::BeneathDir& folder, const std::string& name, int fd) {
  struct stat open {};
  if (::fstat(fd, &open) != 0) return false;
  auto named = folder.status(name);
  return named && named->has_value() && S_ISREG((*named)->st_mode) && (*named)->st_dev == open.st_dev &&
         (*named)->st_ino == open.st_ino;
}

// What open_lock_file answers for a name that holds something a lock cannot
// be taken on: a link, a socket, a FIFO or a device, a file this process may
// not open for writing.
bool unlockable_errno(int err) {
  return err == ELOOP || err == ENXIO || err == EINVAL || err == EACCES || err == EPERM;
}

// How often the open, lock and check of a lock file is tried before giving up.
constexpr int kLockAttempts = 8;

// A fresh empty file that takes `name` of `folder`, locked as `spec` says
// before it has the name: whoever opens it by the name meets the lock.
std::expected<support::OwnedFd, FileLockError> fresh_locked_file(const support::BeneathDir& folder,
                                                                 const std::string& name, const NameLock::Spec& spec) {
  auto made = folder.create_file(name, support::BeneathWriteOptions{.mode = spec.mode, .sync = false});
  if (!made) return std::unexpected(lock_io_error(made.error().error_number));
  // The lock belongs to the open description, which this duplicate keeps
  // when the new file's own descriptor is closed by finish().
  support::OwnedFd kept(::fcntl(made->get(), F_DUPFD_CLOEXEC, 0));
  if (!kept) return std::unexpected(lock_io_error(errno));
  if (const int err = lock_file(kept.get(), spec); err != 0) return std::unexpected(lock_io_error(err));
  if (auto named = made->finish(); !named) return std::unexpected(lock_io_error(named.error().error_number));
  if (!still_at_name(folder, name, kept.get())) return std::unexpected(lock_io_error(EAGAIN));
  return kept;
}

// Rule 4: gives `name` a fresh locked file in place of what cannot be
// locked, under the folder's exclusive flock (taken here from the shared
// one of `guard` in a shared folder, and turned back to shared after).
std::expected<support::OwnedFd, FileLockError> replace_unlockable(const support::BeneathDir& folder,
                                                                  const support::BeneathDir& guard,
                                                                  const std::string& name, const NameLock::Spec& spec) {
  const bool shared = spec.folder == NameLock::FolderHold::shared;
  // flock() converts a lock by dropping it first: nothing is held in
  // between, and an exclusive holder met here is another replacer.
  if (shared) {
    if (const int err = flock_now(guard.fd(), LOCK_EX); err != 0) return std::unexpected(refusal(err));
  }
  // No one holds a lock of this folder now, so no holder's file can have
  // been pushed off the name: whatever stands there (judged again, a
  // folder aside) may lose it.
  std::expected<support::OwnedFd, FileLockError> outcome = std::unexpected(lock_io_error(EISDIR));
  auto there = folder.status(name);
  if (!there) {
    outcome = std::unexpected(lock_io_error(there.error().error_number));
  } else if (!there->has_value() || !S_ISDIR((*there)->st_mode)) {
    outcome = fresh_locked_file(folder, name, spec);
  }
  if (shared) {
    if (const int err = flock_now(guard.fd(), LOCK_SH); err != 0) return std::unexpected(refusal(err));
  }
  return outcome;
}

}  // namespace

std::expected<NameLock, FileLockError> NameLock::try_acquire(const support::BeneathDir& folder, std::string_view name,
                                                             const Spec& spec) {
  // Length 0 would mean "to the end of the file" to the kernel.
  if ((spec.file == FileHold::byte_range && spec.length == 0) || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos) {
    return std::unexpected(lock_io_error(EINVAL));
  }
  const std::string file(name);
  auto guard = folder.reopen();
  if (!guard) return std::unexpected(lock_io_error(guard.error().error_number));
  if (const int err = flock_now(guard->fd(), spec.folder == FolderHold::sole ? LOCK_EX : LOCK_SH); err != 0) {
    return std::unexpected(refusal(err));
  }
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    auto opened = folder.open_lock_file(file, spec.mode);
    if (!opened) {
      const int err = opened.error().error_number;
      if (!unlockable_errno(err)) return std::unexpected(lock_io_error(err));
      auto replaced = replace_unlockable(folder, *guard, file, spec);
      if (!replaced) return std::unexpected(std::move(replaced.error()));
      return NameLock(std::move(*replaced), std::move(*guard), file, spec);
    }
    support::OwnedFd locked = std::move(*opened);
    if (const int err = lock_file(locked.get(), spec); err != 0) return std::unexpected(refusal(err));
    // The name may have been given to another file between the open and
    // the lock: then this lock guards nothing, and closing drops it.
    if (!still_at_name(folder, file, locked.get())) continue;
    struct stat st {};
    if (::fstat(locked.get(), &st) != 0) return std::unexpected(lock_io_error(errno));
    if (st.st_nlink == 1) return NameLock(std::move(locked), std::move(*guard), file, spec);
    // Rule 3: another name shares this file. Held here, it is free; the name
    // goes to a fresh file while this one stays locked until the return.
    auto fresh = fresh_locked_file(folder, file, spec);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return NameLock(std::move(*fresh), std::move(*guard), file, spec);
  }
  return std::unexpected(lock_io_error(EAGAIN));
}

bool NameLock::sole_name() const {
  struct stat st {};
  return file_ && folder_ && ::fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         still_at_name(*folder_, name_, file_.get());
}

std::expected<void, FileLockError> NameLock::release() {
  if (!file_) return {};
  int rc = 0;
  if (spec_.file == FileHold::whole_file) {
    rc = ::flock(file_.get(), LOCK_UN);
  } else {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(spec_.offset);
    fl.l_len = static_cast<off_t>(spec_.length);
    rc = ::fcntl(file_.get(), F_OFD_SETLK, &fl);
  }
  const int err = errno;
  (void)file_.close();
  // The folder's flock goes last, unlocked before its descriptor is closed.
  if (folder_) (void)::flock(folder_->fd(), LOCK_UN);
  folder_.reset();
  if (rc != 0) return std::unexpected(lock_io_error(err));
  return {};
}

namespace {

int set_range(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

}  // namespace

std::expected<HeldLock, FileLockError> HeldLock::lock_range(support::OwnedFd file, std::uint64_t offset,
                                                            std::uint64_t length) {
  if (!file || length == 0) return std::unexpected(lock_io_error(EINVAL));
  if (const int err = set_range(file.get(), F_WRLCK, offset, length); err != 0) return std::unexpected(refusal(err));
  return HeldLock(std::move(file), Kind::range, offset, length);
}

std::expected<bool, FileLockError> HeldLock::held_elsewhere(int fd, std::uint64_t offset, std::uint64_t length) {
  if (fd < 0 || length == 0) return std::unexpected(lock_io_error(EINVAL));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return std::unexpected(lock_io_error(errno));
  return fl.l_type != F_UNLCK;
}

std::expected<HeldLock, FileLockError> HeldLock::lock_folder(const support::BeneathDir& folder) {
  auto own = folder.reopen();
  if (!own) return std::unexpected(lock_io_error(own.error().error_number));
  support::OwnedFd fd(::fcntl(own->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return std::unexpected(lock_io_error(errno));
  if (const int err = flock_now(fd.get(), LOCK_EX); err != 0) return std::unexpected(refusal(err));
  return HeldLock(std::move(fd), Kind::folder, 0, 0);
}

std::expected<HeldLock, FileLockError> HeldLock::claim_folder_byte(const support::BeneathDir& folder,
                                                                   std::uint64_t offset) {
  auto own = folder.reopen();
  if (!own) return std::unexpected(lock_io_error(own.error().error_number));
  support::OwnedFd fd(::fcntl(own->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return std::unexpected(lock_io_error(errno));
  if (const int err = set_range(fd.get(), F_RDLCK, offset, 1); err != 0) return std::unexpected(refusal(err));
  // The claim stands before anyone else's is looked for, so of two
  // claimants the one that looks second sees the first: at most one holds.
  HeldLock claim(std::move(fd), Kind::range, offset, 1);
  struct flock other {};
  other.l_type = F_WRLCK;
  other.l_whence = SEEK_SET;
  other.l_start = static_cast<off_t>(offset);
  other.l_len = 1;
  if (::fcntl(claim.fd_.get(), F_OFD_GETLK, &other) != 0) return std::unexpected(lock_io_error(errno));
  if (other.l_type != F_UNLCK) return std::unexpected(lock_error(FileLockError::Kind::busy, EAGAIN));
  return claim;
}

std::expected<void, FileLockError> HeldLock::release() {
  if (!fd_) return {};
  const int err = kind_ == Kind::folder ? (::flock(fd_.get(), LOCK_UN) == 0 ? 0 : errno)
                                        : set_range(fd_.get(), F_UNLCK, offset_, length_);
  (void)fd_.close();
  if (err != 0) return std::unexpected(lock_io_error(err));
  return {};
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    (void)release();
    fd_ = std::move(other.fd_);
    kind_ = other.kind_;
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

NameLock& NameLock::operator=(NameLock&& other) noexcept {
  if (this != &other) {
    (void)release();
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    other.folder_.reset();
    name_ = std::move(other.name_);
    spec_ = other.spec_;
  }
  return *this;
}

}  // namespace qor::platform

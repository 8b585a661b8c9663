#pragma once
// Exclusive whole-file locks that keep a second process (or a second opener in
// this process) out, for as long as the lock object lives.
//
// Open-file-description locks (F_OFD_SETLK) are used rather than classic POSIX
// record locks: those are per process, so a second open in the same process
// would silently "succeed", and closing any descriptor of the file would drop
// them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"

namespace qor::platform {

struct FileLockError {
  enum class Kind {
    busy,  // another holder has the lock
    io,    // the file could not be opened or locked
  };
  Kind kind = Kind::io;
  std::string message;  // the operating system's text, e.g. "Permission denied (os error 13)"
  int error_number = 0;  // errno of the failing call
};

class ExclusiveFileLock {
 public:
  // Opens `path` for reading and writing (creating it empty when missing, never
  // truncating it) and takes an exclusive lock over the whole file without
  // waiting. The file's content is never touched. The parent folder must exist.
  // Without `follow_links`, a symbolic link in the file's place is refused
  // (an io error, ELOOP) rather than followed, and so is anything else but a
  // regular file (EINVAL).
  static std::expected<ExclusiveFileLock, FileLockError> try_acquire(const std::string& path,
                                                                     bool follow_links = true);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept = default;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept = default;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  // Closing the descriptor releases the lock.
  ~ExclusiveFileLock() = default;

  int fd() const { return fd_.get(); }

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  support::OwnedFd fd_;  // open and locked while held
};

// An exclusive lock on one byte range of a file, held through its own open
// file description. Only the range is locked: the rest of the file stays free
// for others to read and write, so a holder can leave a note about itself in
// the same file while it holds the range. The range may lie past the end of
// the file.
class ExclusiveRangeLock {
 public:
  // Opens the lock file `name` (one plain name) of `folder` and takes an
  // exclusive lock on `length` bytes from `offset` without waiting. A range
  // held through any other descriptor, of this process or another, is
  // refused as `busy`. The file is created empty when missing and never
  // truncated here.
  //
  // A holder writes into its lock file, so the file must be its own: only a
  // regular file whose one name is `name` is locked. Anything else standing
  // there (a symbolic link, a FIFO, a device, a socket, a file with other
  // hard links) is replaced as a name by a fresh empty file, never opened for
  // writing nor written; the replacing is done under an flock of `folder`,
  // after judging the name again, so two acquirers that both met such a
  // thing cannot each put a file of their own there (the second one meeting
  // the flock held is refused as `busy`). After the range is locked the
  // name is checked to still lead to the locked file, and the whole is tried
  // again when it does not (a bounded number of times, then `io` EAGAIN).
  // A folder at the name is `io` (EISDIR) and stays.
  static std::expected<ExclusiveRangeLock, FileLockError> try_acquire_beneath(const support::BeneathDir& folder,
                                                                              std::string_view name,
                                                                              std::uint64_t offset,
                                                                              std::uint64_t length);

  ExclusiveRangeLock(ExclusiveRangeLock&& other) noexcept = default;
  ExclusiveRangeLock& operator=(ExclusiveRangeLock&& other) noexcept = default;
  ExclusiveRangeLock(const ExclusiveRangeLock&) = delete;
  ExclusiveRangeLock& operator=(const ExclusiveRangeLock&) = delete;
  // Closing the descriptor releases the lock.
  ~ExclusiveRangeLock() = default;

  // The open descriptor, for reading and writing the file while it is held;
  // -1 once released.
  int fd() const { return fd_.get(); }

  // Unlocks the range, then closes the descriptor whatever the unlock gave.
  // Returns the unlock's failure (`io`); a released lock succeeds at once.
  std::expected<void, FileLockError> release();

  // True while the locked file has exactly one name (the one it was locked
  // under): a holder writes into it only then, never into a file that
  // another name shares.
  bool sole_name() const;

 private:
  ExclusiveRangeLock(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  support::OwnedFd fd_;       // open and holding the range while held
  std::uint64_t offset_ = 0;  // the locked range, as taken
  std::uint64_t length_ = 0;
};

// "<strerror text> (os error N)", the form in which start-up failures report
// operating-system errors.
std::string os_error_text(int err);

}  // namespace qor::platform

#pragma once
// Exclusive whole-file locks that keep a second process (or a second opener in
// this process) out, for as long as the lock object lives.
//
// Open-file-description locks (F_OFD_SETLK) are used rather than classic POSIX
// record locks: those are per process, so a second open in the same process
// would silently "succeed", and closing any descriptor of the file would drop
// them.

#include <expected>
#include <string>

namespace qor::platform {

struct FileLockError {
  enum class Kind {
    busy,  // another holder has the lock
    io,    // the file could not be opened or locked
  };
  Kind kind = Kind::io;
  std::string message;  // the operating system's text, e.g. "Permission denied (os error 13)"
};

class ExclusiveFileLock {
 public:
  // Opens `path` for reading and writing (creating it empty when missing, never
  // truncating it) and takes an exclusive lock over the whole file without
  // waiting. The file's content is never touched. The parent folder must exist.
  static std::expected<ExclusiveFileLock, FileLockError> try_acquire(const std::string& path);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  // Closing the descriptor releases the lock.
  ~ExclusiveFileLock();

  int fd() const { return fd_; }

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;  // open and locked while >= 0
};

// "<strerror text> (os error N)", the form in which start-up failures report
// operating-system errors.
std::string os_error_text(int err);

}  // namespace qor::platform

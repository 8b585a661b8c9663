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
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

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


// A lock that stands for a name in a folder: the project lock
// (".qor/project.lock") and the named mutexes (one file each in the user's
// folder) are both held this way, by one rule, whatever another program
// makes stand at the name (a second name of the file, a link, a FIFO, a
// socket, another file):
//
//  1. The lock is the lock of the regular file found at the name, taken on
//     that file's own open description without waiting (a byte range with
//     F_OFD_SETLK, or flock() of the whole file), whatever number of names
//     the file has, and checked afterwards to still be at the name (else
//     the whole is tried again).
//  2. Every acquirer also flock()s the folder and keeps that for as long as
//     it holds the lock. Where the folder stands for this one lock
//     (`FolderHold::sole`, a project's ".qor") the folder's flock is
//     exclusive, so a second holder is refused before it looks at the name
//     at all, whatever was put there meanwhile. Where the folder holds many
//     names (`FolderHold::shared`, the named mutexes) it is shared, and
//     only shuts out a replacer (rule 4).
//  3. A file that has other names is never written by a holder: its bytes
//     are another name's too. It may be locked; its acquirer then gives
//     the name to a fresh file while it holds the old one's lock, and the
//     fresh file is locked before it takes the name, so whoever opened
//     either file meets a held lock, and the old file keeps its bytes.
//  4. What cannot be locked (a link, a FIFO, a socket, a device, a file
//     this process may not write) loses the name to a fresh locked file
//     only under an exclusive flock of the folder, judged again under it:
//     then no one holds any lock of the folder, so no holder's file can have
//     been pushed off the name. (A sole holder has that flock already; a
//     shared acquirer must wait until nobody holds a name of the folder.)
//
// So two holders never hold one name at once, and no file that has other
// names is written through the lock. What no rule here can see: the folder
// itself renamed and made again while a holder holds, and, in a shared
// folder, a regular file moved over the name of a held lock (the named
// mutexes' folder is private to the user). Where a second holder must never
// get in whatever happens to the names (the journal, a project, an
// installation), the holder also keeps a HeldLock (below) on what the lock
// guards itself. Descriptors are close-on-exec.
class NameLock {
 public:
  enum class FileHold {
    byte_range,  // F_OFD_SETLK on [offset, offset + length)
    whole_file,  // flock(LOCK_EX) of the file
  };
  enum class FolderHold {
    sole,    // the folder stands for this one lock: its flock is exclusive
    shared,  // the folder holds many names: its flock is shared
  };
  struct Spec {
    FileHold file = FileHold::byte_range;
    std::uint64_t offset = 0;  // the range, for byte_range (length above 0;
    std::uint64_t length = 1;  //   the range may lie past the end of the file)
    FolderHold folder = FolderHold::sole;
    mode_t mode = 0644;  // of a lock file made here
  };

  // Takes the lock of the name `name` (one plain name) of `folder` without
  // waiting, by the rule above. `busy` when another holder has it (its
  // folder's flock, or its file's lock), or, in a shared folder, when
  // something that cannot be locked stands at the name while any name of
  // the folder is held. A folder at the name is `io` (EISDIR) and stays;
  // a name that keeps changing under the acquirer is `io` EAGAIN after a
  // few tries.
  static std::expected<NameLock, FileLockError> try_acquire(const support::BeneathDir& folder, std::string_view name,
                                                            const Spec& spec);

  NameLock(NameLock&& other) noexcept = default;
  // Releases this lock first (as release() does), then takes `other`'s.
  NameLock& operator=(NameLock&& other) noexcept;
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  // Releases the lock as release() does: unlocked, not only closed, so a
  // copy of a descriptor that a forked child still holds keeps nothing.
  ~NameLock() { (void)release(); }

  // The locked file, open for writing (and, unless it was made here, for
  // reading); -1 once released.
  int fd() const { return file_.get(); }

  // True while the locked file has exactly one name and that is the lock's
  // (it was not given another, nor moved away): a holder writes into it
  // only then.
  bool sole_name() const;

  // Unlocks the file, then closes it and lets the folder go, whatever the
  // unlock gave. Returns the unlock's failure (`io`); a released lock
  // succeeds at once.
  std::expected<void, FileLockError> release();

 private:
  NameLock(support::OwnedFd file, support::BeneathDir folder, std::string name, const Spec& spec)
      : file_(std::move(file)), folder_(std::move(folder)), name_(std::move(name)), spec_(spec) {}
  support::OwnedFd file_;                     // open and locked while held
  std::optional<support::BeneathDir> folder_;  // the folder's own description, flock()ed while held
  std::string name_;                          // the lock's name in it
  Spec spec_;
};

// A lock held on an open file or folder itself, where no rename of a name
// in the folder that holds it can reach: whatever is moved over, made at or
// taken away from the names around it, a second taker meets this lock as
// long as it opens the same file or folder. It stands beside a NameLock
// (the name says who may hold; this says that the thing guarded is held)
// and is taken after it. The system drops it when the descriptor's last
// copy closes (the holder's end); descriptors are close-on-exec.
class HeldLock {
 public:
  // An exclusive F_OFD_SETLK write lock on [offset, offset + length) of
  // `file`, a regular file open for writing, without waiting (length above
  // 0; the range may lie past the end of the file). `busy` when another
  // open description holds any of it.
  static std::expected<HeldLock, FileLockError> lock_range(support::OwnedFd file, std::uint64_t offset,
                                                           std::uint64_t length);
  // flock(LOCK_EX) of a fresh description of `folder`, without waiting:
  // one lock per folder. `busy` when another description has a flock of
  // the folder.
  static std::expected<HeldLock, FileLockError> lock_folder(const support::BeneathDir& folder);
  // A claim on byte `offset` of `folder`, for a folder that stands for
  // several locks (one byte each), where its one flock cannot serve. A
  // folder opens for reading only, so the claim is an F_OFD_SETLK read
  // lock, and the claimant then asks (F_OFD_GETLK) whether another
  // description claims the byte too: then it lets its claim go and is
  // `busy`. Two claimants at the same moment may both be refused; two
  // never both hold.
  static std::expected<HeldLock, FileLockError> claim_folder_byte(const support::BeneathDir& folder,
                                                                  std::uint64_t offset);

  // Whether another open description holds a lock on any of [offset,
  // offset + length) of the open file `fd` (open for reading at least):
  // asked (F_OFD_GETLK), nothing taken. For a look before the lock can be
  // taken; only a held lock keeps another out.
  static std::expected<bool, FileLockError> held_elsewhere(int fd, std::uint64_t offset, std::uint64_t length);

  HeldLock(HeldLock&& other) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Unlocked, not only closed (a copy a forked child still holds keeps nothing).
  ~HeldLock() { (void)release(); }

  // Unlocks, then closes; the unlock's failure (`io`). A released lock
  // succeeds at once.
  std::expected<void, FileLockError> release();

 private:
  enum class Kind { range, folder };
  HeldLock(support::OwnedFd fd, Kind kind, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), kind_(kind), offset_(offset), length_(length) {}
  support::OwnedFd fd_;
  Kind kind_ = Kind::range;
  std::uint64_t offset_ = 0;  // the range, for Kind::range
  std::uint64_t length_ = 0;
};

// "<strerror text> (os error N)", the form in which start-up failures report
// operating-system errors.
std::string os_error_text(int err);

}  // namespace qor::platform

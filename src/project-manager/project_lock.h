#pragma once
// The project lock: only one party at a time changes a managed Unity project,
// across every process on the machine.
//
// The holder keeps an exclusive lock on the one byte at offset 65,536 of
// ".qor/project.lock" (past the document, so the document stays readable)
// and writes a LockEnvelopeV1 naming itself at the start of the same file, so
// a party that is refused can tell who holds the project; it also holds the
// project folder itself (see acquire_project_lock). A release empties
// the file and unlocks the byte; the file itself stays. When the holder's
// process ends without releasing, the system drops the byte lock and the
// document left behind is stale: the next acquire takes the lock over.
//
// The byte lock belongs to the open file description that took it, so a
// second acquire in the same process is refused as well, naming this process.
// Acquire never waits and never retries.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/file_lock.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/folder_identity.h"
#include "project-manager/project_state_files.h"
#include "project-manager/project_state_records.h"

namespace qor::pm {

// Where the lock byte lies in ".qor/project.lock". Every holder locks this
// one region.
inline constexpr std::uint64_t PROJECT_LOCK_OFFSET = 65536;
inline constexpr std::uint64_t PROJECT_LOCK_LENGTH = 1;

// Why an acquire did not give the lock.
struct ProjectLockError {
  // Someone holds the byte, and the document could not be read, did not
  // parse or has a lockVersion other than 1 (also: the holder is between
  // emptying the file and writing its document).
  struct HeldByUnknown {};
  // Someone holds the byte, and the document names them.
  struct HeldBy {
    LockHolder holder;
  };
  // A folder, file or lock operation failed.
  struct Io {
    SystemError error;
  };
  std::variant<HeldByUnknown, HeldBy, Io> value;

  // "project mutation lock held by another instance",
  // "project mutation lock held by instance <instanceId> (pid <pid>)",
  // "project lock io error: <system error text>".
  std::string text() const;
};

// A held project lock. One owner; moves but never copies. Dropping a lock
// that was not released releases it as release_project_lock does and ignores
// the result.
class ProjectLock {
 public:
  ProjectLock(ProjectLock&& other) noexcept;
  ProjectLock& operator=(ProjectLock&& other) noexcept;
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock();

  // The lock file, ".qor/project.lock" of the project.
  const std::filesystem::path& path() const { return path_; }
  // False once released (or moved from).
  bool held() const { return lock_.has_value(); }
  // The project folder the lock holds, as it was opened: a path handed to
  // another program (the editor's project path) must still name it.
  const support::FolderIdentity& folder() const { return folder_; }
  // That folder, open (a description of the lock's own, for as long as the
  // lock object lives): every step of the holder's operation acts below it,
  // never below the project's name again, which a rename in the folder
  // above can give to another folder meanwhile.
  const support::BeneathDir& project() const { return *root_; }

 private:
  friend std::expected<ProjectLock, ProjectLockError> acquire_project_lock(const support::BeneathDir& project,
                                                                           LockHolder holder);
  friend std::expected<void, SystemError> release_project_lock(ProjectLock lock);
  ProjectLock(platform::HeldLock project, platform::NameLock lock, std::filesystem::path path,
              support::FolderIdentity folder, support::BeneathDir root)
      : project_(std::move(project)),
        lock_(std::move(lock)),
        path_(std::move(path)),
        folder_(folder),
        root_(std::move(root)) {}
  // Empties the file, unlocks the byte and closes; see release_project_lock.
  std::expected<void, SystemError> release();

  std::optional<platform::HeldLock> project_;  // the project folder's own flock while present
  std::optional<platform::NameLock> lock_;     // open and holding the byte while present
  std::filesystem::path path_;              // the lock file
  support::FolderIdentity folder_;          // the project folder that was opened and is held
  std::optional<support::BeneathDir> root_;  // that folder, open; empty only once moved from
};

// Takes the lock of `project` for `holder`: creates ".qor" (and the project
// folder) when missing, opens or creates the lock file without truncating it,
// takes the byte without waiting, then replaces the file's content with the
// envelope (lockVersion 1, `holder`). A refused byte gives HeldBy with the
// holder the document names, or HeldByUnknown; any other failure gives Io
// (a failed write drops the byte lock again and may leave a partial document).
//
// ".qor" and the lock file are reached below the project without following
// a link. The lock is a platform::NameLock of ".qor" (see its rule): ".qor"
// stands for this one lock, so a holder keeps the folder's flock exclusive
// besides the byte, and a second acquirer is refused whatever was put at
// ".qor/project.lock" while the first holds it (a second name given to the
// file by a backup, a link, a FIFO). The document is written only into a
// lock file that has no other name: a free lock file with other names, a
// link or a FIFO loses the name to a fresh file, and the file it shares its
// data with keeps its bytes.
// The project folder itself is held too (an exclusive flock of the opened
// folder, taken first and refused as a held byte is): ".qor" renamed away
// and made again, or emptied, while the lock is held gives a second
// acquirer a fresh lock file but not the project.
std::expected<ProjectLock, ProjectLockError> acquire_project_lock(const support::RootName& project,
                                                                  LockHolder holder);
// The same for a project folder the caller has opened already.
std::expected<ProjectLock, ProjectLockError> acquire_project_lock(const support::BeneathDir& project,
                                                                  LockHolder holder);

// Releases `lock`: sets the file's length to 0 (unless the file gained
// another name meanwhile, which is then left as it is), unlocks the byte and
// closes the file, which stays, then lets the project folder go. A failed truncation closes the file (which drops the
// lock) and returns its error; a failed unlock returns its error. A lock that
// was already released succeeds at once.
std::expected<void, SystemError> release_project_lock(ProjectLock lock);

}  // namespace qor::pm

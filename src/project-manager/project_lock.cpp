/*
 * Takes and releases the lock that lets one party at a time change a project. Acquiring opens the
 * project folder, locks that folder, then the byte in the lock file, and last writes the holder's
 * document; releasing goes the other way round. A refusal at either lock ends in the same place,
 * where the document is read to name the holder. The ProjectLock object owns both locks and an
 * open project folder, and its destructor releases what is still held.
 */
#include "project-manager/project_lock.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "support/fs/fd_io.h"

namespace qor::pm {
namespace {

// The kind is lost here, so a caller that must tell a busy lock from a failure has to look at it
// before converting.
SystemError from_lock_error(const platform::FileLockError& e) { return SystemError{e.error_number, e.message}; }

}  // namespace

// The visitor needs an overload for each alternative; adding one to the variant without a text
// here does not compile.
std::string ProjectLockError::text() const {
  struct Text {
    std::string operator()(const HeldByUnknown&) const { return "project mutation lock held by another instance"; }
    std::string operator()(const HeldBy& h) const {
      return fmt::format("project mutation lock held by instance {} (pid {})", h.holder.instance_id, h.holder.pid);
    }
    std::string operator()(const Io& io) const { return "project lock io error: " + io.error.message; }
  };
  return std::visit(Text{}, value);
}

// Moving from an optional leaves it engaged, so the members are exchanged for nullopt. Otherwise
// the source would still report held() and its destructor would try to release a lock it no longer
// owns. Its root_ is empty afterwards, so project() must not be called on it.
ProjectLock::ProjectLock(ProjectLock&& other) noexcept
    : project_(std::exchange(other.project_, std::nullopt)),
      lock_(std::exchange(other.lock_, std::nullopt)),
      path_(std::move(other.path_)),
      folder_(other.folder_),
      root_(std::exchange(other.root_, std::nullopt)) {}

// A lock already held here is released before the other is taken over, and the result of that
// release is dropped. The self check keeps an assignment to itself from giving up the lock.
ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
  if (this != &other) {
    (void)release();
    project_ = std::exchange(other.project_, std::nullopt);
    lock_ = std::exchange(other.lock_, std::nullopt);
    path_ = std::move(other.path_);
    folder_ = other.folder_;
    root_ = std::exchange(other.root_, std::nullopt);
  }
  return *this;
}

ProjectLock::~ProjectLock() { (void)release(); }

std::expected<void, SystemError> ProjectLock::release() {
  // Already released or moved from, which makes a second release harmless, such as the
  // destructor's after an explicit one.
  if (!lock_) return {};
  std::expected<void, SystemError> outcome;
  // The file is emptied while the byte is still held; after the unlock it could wipe the document
  // of the next holder. If truncation fails the explicit unlock is skipped, and closing the file
  // below does that work.
  if (lock_->sole_name() && ::ftruncate(lock_->fd(), 0) != 0) {
    outcome = std::unexpected(system_error(errno));
  } else if (auto unlocked = lock_->release(); !unlocked) {
    outcome = std::unexpected(from_lock_error(unlocked.error()));
  }
  lock_.reset();  // closing drops the byte lock
  // The project folder goes last, once the lock file says nobody holds it.
  if (project_) {
    // Done even when the file step failed, so that the folder does not stay locked. Only the first
    // error is kept: a failure here is returned only if nothing failed before.
    auto let_go = project_->release();
    project_.reset();
    if (!let_go && outcome) outcome = std::unexpected(from_lock_error(let_go.error()));
  }
  return outcome;
}

std::expected<ProjectLock, ProjectLockError> acquire_project_lock(const support::RootName& project,
                                                                  LockHolder holder) {
  auto root = open_project(project, true);
  if (!root) return std::unexpected(ProjectLockError{ProjectLockError::Io{std::move(root.error())}});
  // The folder opened above is closed on return; the lock keeps its own from the reopen in the
  // other overload.
  return acquire_project_lock(*root, std::move(holder));
}

std::expected<ProjectLock, ProjectLockError> acquire_project_lock(const support::BeneathDir& project,
                                                                  LockHolder holder) {
  const auto io = [](int code) { return std::unexpected(ProjectLockError{ProjectLockError::Io{system_error(code)}}); };
  auto qor = project.make_folders(".qor");
  if (!qor) return io(qor.error().error_number);
  const std::filesystem::path path = project_lock_path(project.path());
  const std::string name = path.filename().string();
  // Taken from the opened folder rather than looked up by path, so it describes the very folder
  // that gets locked.
  const auto identity = support::folder_identity(project);
  if (!identity) return io(identity.error());
  // The holder's steps act in the folder opened here, never by its name.
  auto root = project.reopen();
  if (!root) return io(root.error().error_number);
  // The project folder first: a second acquirer is refused there whatever
  // became of ".qor" meanwhile.
  auto folder = platform::HeldLock::lock_folder(project);
  // The byte is tried only once the folder is held. Otherwise the folder's error takes its place,
  // so a second acquirer refused at the folder goes through the same busy branch below as one
  // refused at the byte.
  std::expected<platform::NameLock, platform::FileLockError> byte =
      folder ? platform::NameLock::try_acquire(
                   *qor, name,
                   platform::NameLock::Spec{.file = platform::NameLock::FileHold::byte_range,
                                            .offset = PROJECT_LOCK_OFFSET,
                                            .length = PROJECT_LOCK_LENGTH,
                                            .folder = platform::NameLock::FolderHold::sole})
             : std::unexpected(folder.error());
  if (!byte) {
    // Only busy means that there is another holder; any other kind is a failed operation and says
    // nothing about who has the project.
    if (byte.error().kind != platform::FileLockError::Kind::busy) {
      return std::unexpected(ProjectLockError{ProjectLockError::Io{from_lock_error(byte.error())}});
    }
    // Someone holds the byte: tell who, when their document says so.
    auto held = read_state_document<LockEnvelopeV1>(*qor, name);
    if (held.kind != DocumentState<LockEnvelopeV1>::Kind::present) {
      return std::unexpected(ProjectLockError{ProjectLockError::HeldByUnknown{}});
    }
    return std::unexpected(ProjectLockError{ProjectLockError::HeldBy{std::move(held.document->holder)}});
  }

  // Whatever a former holder left is replaced; the document starts at 0.
  // The file had one name when it was locked; one given to it since (a
  // backup at this very moment) leaves it unwritten and the lock held.
  const int fd = byte->fd();
  // A byte lock exists only if the folder lock succeeded, so folder can be dereferenced here and
  // below.
  if (!byte->sole_name()) return ProjectLock(std::move(*folder), std::move(*byte), path, *identity, std::move(*root));
  const std::string text = state_document_text(LockEnvelopeV1{1, std::move(holder)});
  // Truncating does not move the file offset, so the seek makes sure the document starts at byte 0
  // and not after a gap of zeros.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return io(errno);
  if (const int error = support::write_all(fd, text); error != 0) {
    return std::unexpected(ProjectLockError{ProjectLockError::Io{system_error(error)}});
  }
  return ProjectLock(std::move(*folder), std::move(*byte), path, *identity, std::move(*root));
}

// Taken by value, so the caller has to move its lock in and cannot go on holding it, whatever the
// result.
std::expected<void, SystemError> release_project_lock(ProjectLock lock) { return lock.release(); }

}  // namespace qor::pm

/*
 * Writes, reads and removes the marker file below an open project folder. The overloads taking a
 * root name open the project and hand over to those taking the open folder. A successful write
 * returns an armed guard, and the duty to remove the file then follows the guard through moves
 * until clear_mutation_marker spends it and reports the result, or the destructor removes the file
 * and drops any error.
 */
#include "project-manager/mutation_marker.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "project-manager/project_state_files.h"
#include "support/fs/beneath_root.h"

namespace qor::pm {

MutationMarkerGuard::MutationMarkerGuard(MutationMarkerGuard&& other) noexcept
    : project_(std::move(other.project_)), path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

MutationMarkerGuard& MutationMarkerGuard::operator=(MutationMarkerGuard&& other) noexcept {
  // Without this test a self-move would remove the guard's own marker.
  if (this != &other) {
    // Must run before the members are replaced, since it finds the old marker through them.
    remove_quietly();
    project_ = std::move(other.project_);
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

MutationMarkerGuard::~MutationMarkerGuard() { remove_quietly(); }

void MutationMarkerGuard::remove_quietly() {
  if (armed_ && project_) (void)remove_state_file(*project_, path_.filename().string());
  armed_ = false;
}

std::expected<MutationMarkerGuard, SystemError> write_mutation_marker(const support::BeneathDir& project,
                                                                     std::string_view mutation_kind,
                                                                     const LockHolder& holder) {
  std::filesystem::path path = mutation_marker_path(project.path());
  const MutationMarkerV1 marker{1, std::string(mutation_kind), holder};
  // The guard removes the marker from this very folder, whatever is put at
  // the project's path meanwhile.
  auto kept = project.reopen();
  // Reopened before the write, so a failure here leaves no marker without a guard to remove it.
  if (!kept) return std::unexpected(system_error(kept.error().error_number));
  // Through a new file renamed into place: a link or a FIFO left at the name
  // is replaced, never written through, and a reader sees no half document.
  if (auto written = write_state_file(project, path.filename().string(), state_document_text(marker)); !written)
    return std::unexpected(std::move(written.error()));
  return MutationMarkerGuard(std::move(*kept), std::move(path));
}

std::expected<MutationMarkerGuard, SystemError> write_mutation_marker(const support::RootName& project,
                                                                     std::string_view mutation_kind,
                                                                     const LockHolder& holder) {
  auto root = open_project(project, true);
  if (!root) return std::unexpected(std::move(root.error()));
  return write_mutation_marker(*root, mutation_kind, holder);
}

MutationMarkerState read_mutation_marker(const support::BeneathDir& project) {
  return read_state_document<MutationMarkerV1>(project, ".qor/" + mutation_marker_path({}).filename().string());
}

MutationMarkerState read_mutation_marker(const support::RootName& project) {
  auto root = open_project(project);
  // Only ENOENT counts as no marker; with another error, such as EACCES, a marker may still exist.
  if (!root) return root.error().code == ENOENT ? MutationMarkerState::absent() : MutationMarkerState::unreadable();
  return read_mutation_marker(*root);
}

std::expected<void, SystemError> clear_mutation_marker(MutationMarkerGuard guard) {
  // Disarmed first, so the guard's destructor does not try again on any return below, including
  // the failed ones.
  guard.armed_ = false;
  if (!guard.project_) return std::unexpected(system_error(ENOENT));
  const support::BeneathDir& root = *guard.project_;
  const std::string relative = ".qor/" + guard.path_.filename().string();
  auto present = root.status(relative);
  if (!present) return std::unexpected(system_error(present.error().error_number));
  // The status call can succeed and still find nothing at the name; that is reported as ENOENT
  // too.
  if (!*present) return std::unexpected(system_error(ENOENT));
  if (auto removed = root.remove_entry(relative); !removed) return std::unexpected(system_error(removed.error().error_number));
  return {};
}

}  // namespace qor::pm

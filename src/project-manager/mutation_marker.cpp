#include "project-manager/mutation_marker.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "project-manager/project_state_files.h"
#include "support/fs/beneath_root.h"

namespace qor::pm {

MutationMarkerGuard::MutationMarkerGuard(MutationMarkerGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

MutationMarkerGuard& MutationMarkerGuard::operator=(MutationMarkerGuard&& other) noexcept {
  if (this != &other) {
    if (armed_) (void)remove_state_file(path_.parent_path().parent_path(), path_.filename().string());
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

MutationMarkerGuard::~MutationMarkerGuard() {
  if (armed_) (void)remove_state_file(path_.parent_path().parent_path(), path_.filename().string());
}

std::expected<MutationMarkerGuard, SystemError> write_mutation_marker(const std::filesystem::path& project,
                                                                     std::string_view mutation_kind,
                                                                     const LockHolder& holder) {
  std::filesystem::path path = mutation_marker_path(project);
  const MutationMarkerV1 marker{1, std::string(mutation_kind), holder};
  // Through a new file renamed into place: a link or a FIFO left at the name
  // is replaced, never written through, and a reader sees no half document.
  if (auto written = write_state_file(project, path.filename().string(), state_document_text(marker)); !written)
    return std::unexpected(std::move(written.error()));
  return MutationMarkerGuard(std::move(path));
}

MutationMarkerState read_mutation_marker(const std::filesystem::path& project) {
  return read_state_document<MutationMarkerV1>(mutation_marker_path(project));
}

std::expected<void, SystemError> clear_mutation_marker(MutationMarkerGuard guard) {
  guard.armed_ = false;
  const std::filesystem::path project = guard.path_.parent_path().parent_path();
  const std::string relative = ".qor/" + guard.path_.filename().string();
  auto root = support::BeneathDir::open_root(project);
  if (!root) return std::unexpected(system_error(root.error().error_number));
  auto present = root->status(relative);
  if (!present) return std::unexpected(system_error(present.error().error_number));
  if (!*present) return std::unexpected(system_error(ENOENT));
  if (auto removed = root->remove_entry(relative); !removed) return std::unexpected(system_error(removed.error().error_number));
  return {};
}

}  // namespace qor::pm

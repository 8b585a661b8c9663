#include "project-manager/mutation_marker.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/atomic_file.h"

namespace qor::pm {

MutationMarkerGuard::MutationMarkerGuard(MutationMarkerGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

MutationMarkerGuard& MutationMarkerGuard::operator=(MutationMarkerGuard&& other) noexcept {
  if (this != &other) {
    if (armed_) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

MutationMarkerGuard::~MutationMarkerGuard() {
  if (armed_) ::unlink(path_.c_str());
}

std::expected<MutationMarkerGuard, SystemError> write_mutation_marker(const std::filesystem::path& project,
                                                                     std::string_view mutation_kind,
                                                                     const LockHolder& holder) {
  if (auto folder = ensure_qor_folder(project); !folder) return std::unexpected(std::move(folder.error()));
  std::filesystem::path path = mutation_marker_path(project);
  const MutationMarkerV1 marker{1, std::string(mutation_kind), holder};
  // Through a new file renamed into place: a link or a FIFO left at the name
  // is replaced, never written through, and a reader sees no half document.
  auto written = support::write_file_atomic(path, state_document_text(marker));
  if (!written) return std::unexpected(system_error(written.error().error_number));
  return MutationMarkerGuard(std::move(path));
}

MutationMarkerState read_mutation_marker(const std::filesystem::path& project) {
  return read_state_document<MutationMarkerV1>(mutation_marker_path(project));
}

std::expected<void, SystemError> clear_mutation_marker(MutationMarkerGuard guard) {
  guard.armed_ = false;
  if (::unlink(guard.path_.c_str()) != 0) return std::unexpected(system_error(errno));
  return {};
}

}  // namespace qor::pm

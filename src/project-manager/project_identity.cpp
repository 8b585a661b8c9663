#include "project-manager/project_identity.h"

#include <utility>

#include "support/fs/atomic_file.h"

namespace qor::pm {

ProjectIdentityState read_project_identity(const std::filesystem::path& project) {
  return read_state_document<QorProjectIdentityV1>(project_identity_path(project));
}

std::expected<void, SystemError> write_project_identity(const std::filesystem::path& project,
                                                        const QorProjectIdentityV1& identity) {
  return write_state_file(project, project_identity_path(project).filename().string(), state_document_text(identity));
}

std::expected<QorProjectIdentityV1, SystemError> mark_project_identity(const std::filesystem::path& project,
                                                                       std::string_view marked_at) {
  ProjectIdentityState current = read_project_identity(project);
  QorProjectIdentityV1 identity{1, std::string(marked_at), std::nullopt};
  if (current.kind == ProjectIdentityState::Kind::present) identity.note = std::move(current.document->note);
  if (auto written = write_project_identity(project, identity); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return identity;
}

std::expected<QorProjectIdentityV1, SystemError> mark_project_identity(const support::BeneathDir& project,
                                                                       std::string_view marked_at) {
  ProjectIdentityState current = read_state_document<QorProjectIdentityV1>(project, ".qor/project.json");
  QorProjectIdentityV1 identity{1, std::string(marked_at), std::nullopt};
  if (current.kind == ProjectIdentityState::Kind::present) identity.note = std::move(current.document->note);
  if (auto written = write_state_file(project, "project.json", state_document_text(identity)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return identity;
}

std::expected<QorProjectIdentityV1, IdentityNoteError> set_project_identity_note(
    const std::filesystem::path& project, std::optional<std::string> note) {
  ProjectIdentityState current = read_project_identity(project);
  switch (current.kind) {
    case ProjectIdentityState::Kind::absent:
      return std::unexpected(IdentityNoteError{IdentityNoteError::NotMarked{}});
    case ProjectIdentityState::Kind::unreadable:
      return std::unexpected(IdentityNoteError{IdentityNoteError::Unreadable{}});
    case ProjectIdentityState::Kind::present:
      break;
  }
  QorProjectIdentityV1 identity{1, std::move(current.document->marked_at), std::move(note)};
  if (auto written = write_project_identity(project, identity); !written) {
    return std::unexpected(IdentityNoteError{IdentityNoteError::WriteFailed{std::move(written.error())}});
  }
  return identity;
}

}  // namespace qor::pm

/*
 * Reads, writes, marks and annotates the identity document of one project, with two overloads for
 * each operation. The overload taking a root name opens the project and hands it to the one taking
 * an open project, which does the work. Marking and note changes read the current state, build a
 * whole new document and write it over the old one. Marking and writing may create a missing
 * project folder; reading and note changes may not.
 */
#include "project-manager/project_identity.h"

#include <cerrno>
#include <utility>

namespace qor::pm {

namespace {

constexpr std::string_view kIdentityFile = "project.json";

// Reading takes the path from the project folder, ".qor/project.json", while write_state_file is
// given the bare file name.
std::string identity_relative() { return ".qor/" + std::string(kIdentityFile); }

}  // namespace

ProjectIdentityState read_project_identity(const support::BeneathDir& project) {
  return read_state_document<QorProjectIdentityV1>(project, identity_relative());
}

ProjectIdentityState read_project_identity(const support::RootName& project) {
  auto root = open_project(project);
  if (!root) {
    // ENOENT and ENOTDIR both mean that no such folder exists, so there can be no identity.
    // Another failure, such as EACCES, says nothing about the file and must not pass for an
    // unmarked project.
    return root.error().code == ENOENT || root.error().code == ENOTDIR ? ProjectIdentityState::absent()
                                                                        : ProjectIdentityState::unreadable();
  }
  return read_project_identity(*root);
}

std::expected<void, SystemError> write_project_identity(const support::BeneathDir& project,
                                                        const QorProjectIdentityV1& identity) {
  return write_state_file(project, kIdentityFile, state_document_text(identity));
}

std::expected<void, SystemError> write_project_identity(const support::RootName& project,
                                                        const QorProjectIdentityV1& identity) {
  auto root = open_project(project, true);
  if (!root) return std::unexpected(std::move(root.error()));
  return write_project_identity(*root, identity);
}

std::expected<QorProjectIdentityV1, SystemError> mark_project_identity(const support::BeneathDir& project,
                                                                       std::string_view marked_at) {
  // The read has to come before the write: the write replaces the whole document, so the old note
  // survives only by being moved into the new one.
  ProjectIdentityState current = read_project_identity(project);
  QorProjectIdentityV1 identity{1, std::string(marked_at), std::nullopt};
  if (current.kind == ProjectIdentityState::Kind::present) identity.note = std::move(current.document->note);
  if (auto written = write_project_identity(project, identity); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return identity;
}

std::expected<QorProjectIdentityV1, SystemError> mark_project_identity(const support::RootName& project,
                                                                       std::string_view marked_at) {
  auto root = open_project(project, true);
  if (!root) return std::unexpected(std::move(root.error()));
  return mark_project_identity(*root, marked_at);
}

std::expected<QorProjectIdentityV1, IdentityNoteError> set_project_identity_note(const support::BeneathDir& project,
                                                                                 std::optional<std::string> note) {
  ProjectIdentityState current = read_project_identity(project);
  // Both refusals return before the write, and only the present state goes on to the code below,
  // which dereferences the document.
  switch (current.kind) {
    case ProjectIdentityState::Kind::absent:
      return std::unexpected(IdentityNoteError{IdentityNoteError::NotMarked{}});
    case ProjectIdentityState::Kind::unreadable:
      return std::unexpected(IdentityNoteError{IdentityNoteError::Unreadable{}});
    case ProjectIdentityState::Kind::present:
      break;
  }
  // The note is replaced, not merged: an identity with the note "a" that is given nullopt keeps
  // its marked_at and loses the note.
  QorProjectIdentityV1 identity{1, std::move(current.document->marked_at), std::move(note)};
  if (auto written = write_project_identity(project, identity); !written) {
    return std::unexpected(IdentityNoteError{IdentityNoteError::WriteFailed{std::move(written.error())}});
  }
  return identity;
}

std::expected<QorProjectIdentityV1, IdentityNoteError> set_project_identity_note(const support::RootName& project,
                                                                                 std::optional<std::string> note) {
  // Opened without the create flag, so a note change on a missing project ends in NotMarked and
  // leaves no new folder behind.
  auto root = open_project(project);
  if (!root) {
    if (root.error().code == ENOENT || root.error().code == ENOTDIR) {
      return std::unexpected(IdentityNoteError{IdentityNoteError::NotMarked{}});
    }
    return std::unexpected(IdentityNoteError{IdentityNoteError::Unreadable{}});
  }
  return set_project_identity_note(*root, std::move(note));
}

}  // namespace qor::pm

#pragma once
// Reading and writing the project state documents of project_state_records.h
// in a project's ".qor" folder.
//
// Readers never fail: every outcome is a DocumentState. A file that is not
// there (or whose folder is not there) is `absent`; a file that cannot be
// read (a link, a FIFO, a device or more than STATE_DOCUMENT_MAX_BYTES
// included: anyone may place these files), is not valid UTF-8 (a byte-order mark included), is not exactly one
// JSON object of the document's shape (a missing or repeated key, a value of
// the wrong type, a number that is not an integer within 0..4294967295 where
// one is due, anything but white space after the object) or carries a
// version other than 1 is `unreadable`. Keys the reader does not know are
// skipped. A reader that meets a file while it is being written sees an
// empty or partial document: `unreadable`.
//
// Writers produce the document as indented JSON (two spaces per level, one
// key per line, `"key": value`, no line break after the final brace).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "support/fs/beneath_root.h"
#include "project-manager/project_state_records.h"

namespace qor::pm {

// The largest state document read: the project lock's byte lies at 65,536,
// past its document, and no other state document comes near it.
inline constexpr std::size_t STATE_DOCUMENT_MAX_BYTES = 65536;

// A failed file or folder operation: the system's error number and its text,
// "<strerror text> (os error N)".
struct SystemError {
  int code = 0;
  std::string message;
};

SystemError system_error(int code);

// The ".qor" folder of `project`, and the three files in it.
std::filesystem::path qor_folder(const std::filesystem::path& project);
std::filesystem::path project_lock_path(const std::filesystem::path& project);      // .qor/project.lock
std::filesystem::path mutation_marker_path(const std::filesystem::path& project);   // .qor/pending-mutation.json
std::filesystem::path project_identity_path(const std::filesystem::path& project);  // .qor/project.json

// What reading one state file found.
template <class T>
struct DocumentState {
  enum class Kind : std::uint8_t { absent, present, unreadable };
  Kind kind = Kind::absent;
  std::optional<T> document;  // the document read; set exactly when kind is present

  static DocumentState absent() { return {Kind::absent, std::nullopt}; }
  static DocumentState unreadable() { return {Kind::unreadable, std::nullopt}; }
  static DocumentState present(T d) { return {Kind::present, std::move(d)}; }
};

// Reads the whole of the file `relative` below the open folder `project`
// and decodes it as a T by the rules above, no name on the way followed as
// a link (a link is `unreadable`). Defined for LockEnvelopeV1,
// MutationMarkerV1 and QorProjectIdentityV1.
template <class T>
DocumentState<T> read_state_document(const support::BeneathDir& project, std::string_view relative);

// The written form of a document.
template <class T>
std::string state_document_text(const T& document);

// Replaces ".qor/<name>" of the open project `project` with `text` through a
// fresh file renamed into place, creating ".qor" first; every name below the
// project is resolved without following links, so a link at ".qor" is
// refused (ELOOP).
std::expected<void, SystemError> write_state_file(const support::BeneathDir& project, std::string_view name,
                                                  std::string_view text);

// Removes ".qor/<name>" of the open project `project` (a link there as a
// name); a missing file is success, a link on the way ELOOP.
std::expected<void, SystemError> remove_state_file(const support::BeneathDir& project, std::string_view name);

// Opens the project `project` names, or gives the SystemError of the failure.
// With `make`, the folder and its missing parents are made first.
std::expected<support::BeneathDir, SystemError> open_project(const support::RootName& project, bool make = false);

}  // namespace qor::pm

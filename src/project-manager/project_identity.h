#pragma once
// The project identity file ".qor/project.json": marks a Unity project as one
// the system created itself, records when, and holds the user's optional note.
// Import-copy marks the project it creates; the project notes command sets or
// clears the note of marked projects; the project inspection reports it.
//
// The same name also holds the work-project record {"id", "root"} of a
// project set up from a template; that document reads as `unreadable` here.
//
// Writes replace the file atomically (a temporary file in ".qor", flushed and
// renamed over it), so a reader, or a crash part way through a note change,
// never sees a torn identity. There is no lock: concurrent writers are not
// kept apart, and the last one wins.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "project-manager/project_state_files.h"
#include "project-manager/project_state_records.h"

namespace qor::pm {

// absent: no identity (no file, or no ".qor"); present: the identity read;
// unreadable: any other outcome (see project_state_files.h).
using ProjectIdentityState = DocumentState<QorProjectIdentityV1>;

// Why a note change wrote nothing, or failed to write.
struct IdentityNoteError {
  struct NotMarked {};   // the project has no identity file
  struct Unreadable {};  // the identity file cannot be read
  struct WriteFailed {
    SystemError error;
  };
  std::variant<NotMarked, Unreadable, WriteFailed> value;
};

// Each call takes the project open (every name below it resolved without
// following a link: a link at ".qor" or at the file is refused) or as the
// caller names it (opened there; a missing folder reads as no identity, and
// a write makes it with its missing parents).

// The identity of `project`. Never fails. Keys it does not know are dropped
// by the next write.
ProjectIdentityState read_project_identity(const support::BeneathDir& project);
ProjectIdentityState read_project_identity(const support::RootName& project);

// Creates ".qor" and replaces ".qor/project.json" with `identity`, written
// exactly as given.
std::expected<void, SystemError> write_project_identity(const support::BeneathDir& project,
                                                        const QorProjectIdentityV1& identity);
std::expected<void, SystemError> write_project_identity(const support::RootName& project,
                                                        const QorProjectIdentityV1& identity);

// Marks `project`: identityVersion 1, `marked_at`, and the note of the present
// identity (none when there was no identity or an unreadable one, which is
// replaced). Returns the identity written.
std::expected<QorProjectIdentityV1, SystemError> mark_project_identity(const support::BeneathDir& project,
                                                                       std::string_view marked_at);
std::expected<QorProjectIdentityV1, SystemError> mark_project_identity(const support::RootName& project,
                                                                       std::string_view marked_at);

// Sets the note of a marked project (none clears it), keeping markedAt. An
// absent identity gives NotMarked, an unreadable one Unreadable; neither
// writes anything. Stores whatever note it is given. Returns the identity
// written.
std::expected<QorProjectIdentityV1, IdentityNoteError> set_project_identity_note(
    const support::BeneathDir& project, std::optional<std::string> note);
std::expected<QorProjectIdentityV1, IdentityNoteError> set_project_identity_note(
    const support::RootName& project, std::optional<std::string> note);

}  // namespace qor::pm

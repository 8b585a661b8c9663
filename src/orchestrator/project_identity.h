#pragma once
// The identity of a project folder on this computer: "sha256:" and the 64
// lowercase hexadecimal digits of SHA-256 over the folder's canonical path
// text. The canonical text is the path as the file system resolves it (links
// followed), written the Windows way: a verbatim prefix removed, every "/"
// turned into "\" and, past 3 characters, trailing "\" dropped. So every
// relative, absolute or linked spelling of one folder gets one identity,
// while a copy of the project elsewhere gets another. Leases, snapshot
// manifests and the mutation guard compare identities byte for byte.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/io_error.h"
#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

// Why a project has no identity, or a stored identity does not read.
struct ProjectIdentityError {
  enum class Kind : std::uint8_t {
    unresolvable,    // the path could not be resolved; `os_error` says why
    not_unicode,     // the resolved path is not valid UTF-8
    invalid_digest,  // an identity text is not "sha256:" and 64 hex digits
  };
  Kind kind = Kind::unresolvable;
  std::string os_error;  // unresolvable only: the system's text, e.g. "No such file or directory (os error 2)"

  // "project path could not be resolved: <os_error>", "project path is not
  // valid Unicode" or "project identity digest is invalid".
  std::string text() const;
  bool operator==(const ProjectIdentityError&) const = default;
};

// The identity of the folder at `project_root` (see the top of this file).
// Reads only the file system's resolution of the path; no side effect. A
// path holding a NUL byte is unresolvable.
std::expected<std::string, ProjectIdentityError> canonical_project_identity(std::string_view project_root);

// The identity of the open folder `project` itself: that of the path the
// system gives the folder now (support::real_path_of), whatever the name
// it was opened by leads to by now. A run that holds a project takes this
// when it begins, so that what it writes and checks later names the folder
// it holds, not what a link or a rename has put at the name meanwhile.
// Unresolvable when no path leads to the folder (it was removed).
std::expected<std::string, ProjectIdentityError> held_project_identity(const support::BeneathDir& project);

// A stored identity in its normal form: accepted only when it is exactly
// "sha256:" (in this case) and 64 digits of 0-9, a-f or A-F; returned with
// the digits lowered. Anything else is invalid_digest.
std::expected<std::string, ProjectIdentityError> parse_sha256_identity(std::string_view identity);

// The error as an I/O error of kind invalid_input whose message is its text.
IoError identity_error_to_io_error(const ProjectIdentityError& error);

}  // namespace qor::orchestrator

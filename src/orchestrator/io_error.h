#pragma once
// The failure value of file work on a project: a kind, the errno where a
// system call failed, and one complete message. The identifier rule, project
// identities, snapshots, fingerprints and the bridge's file steps report with
// it; callers show the message as it stands (production errors carry it as
// their detail).

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

enum class IoErrorKind : std::uint8_t {
  invalid_input,  // the caller's argument breaks a rule ("invalid identifier")
  invalid_data,   // the bytes read are not what they must be (archive, UTF-8)
  not_found,      // a file or folder that must exist does not
  already_exists, // the name to create is taken ("snapshot already exists")
  other,          // any other failure of a system call or a library
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  int error_number = 0;  // errno of the failing call; 0 when none applies
  std::string message;   // complete text, shown as it stands
  bool operator==(const IoError&) const = default;
};

// The system's words for `error_number`: "<strerror text> (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The error of a failed system call: "<operation> <path>: <strerror text>",
// with kind not_found for ENOENT and other otherwise.
IoError io_error_from_errno(const char* operation, const std::filesystem::path& path, int error_number);

// The error of file work below a project root (a link met on the way is
// ELOOP), with its message and the kinds io_error_from_errno gives.
IoError io_error_from(const support::BeneathError& error);

}  // namespace qor::orchestrator

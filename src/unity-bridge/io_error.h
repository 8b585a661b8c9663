#pragma once
// The failure value of the bridge's file work: a kind, the errno where a
// system call failed, and one complete message. The identifier rule, the
// package staging import and the project layout helpers report with it; the
// production staging turns its message into the caller's text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::bridge {

enum class IoErrorKind : std::uint8_t {
  invalid_input,  // the caller's argument breaks a rule ("invalid identifier")
  invalid_data,   // the bytes read are not what they must be (archive, UTF-8)
  not_found,      // a file or folder that must exist does not
  other,          // any other failure of a system call or a library
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  int error_number = 0;  // errno of the failing call; 0 when none applies
  std::string message;   // complete text, shown as it stands
};

// The error of a failed system call: "<operation> <path>: <strerror text>",
// with kind not_found for ENOENT and other otherwise.
IoError io_error_from_errno(const char* operation, const std::filesystem::path& path, int error_number);

// Creates `folder` with every missing parent; a failure names "create folder".
std::expected<void, IoError> create_folders(const std::filesystem::path& folder);

// Replaces the content of `file` with `bytes` in place (not atomically; the
// parent folder must exist). A failure names "open", "write" or "close".
std::expected<void, IoError> write_whole_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qor::bridge

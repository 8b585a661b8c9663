/*
 * Builds IoError values from an errno or a BeneathError, choosing the kind by the same ENOENT test
 * in both cases.
 */
#include "orchestrator/io_error.h"

#include <cerrno>
#include <cstring>

namespace qor::orchestrator {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

IoError io_error_from_errno(const char* operation, const std::filesystem::path& path, int error_number) {
  // For "open", /a/b and ENOENT the message is "open /a/b: No such file or directory", without the
  // number os_error_text adds.
  return IoError{error_number == ENOENT ? IoErrorKind::not_found : IoErrorKind::other, error_number,
                 std::string(operation) + " " + path.string() + ": " + std::strerror(error_number)};
}

IoError io_error_from(const support::BeneathError& error) {
  return IoError{error.error_number == ENOENT ? IoErrorKind::not_found : IoErrorKind::other, error.error_number,
                 error.message};
}

}  // namespace qor::orchestrator

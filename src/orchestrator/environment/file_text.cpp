/*
 * Reads a whole file through the support library and reduces its error to a bare errno.
 */
#include "orchestrator/environment/file_text.h"

#include <cerrno>

#include "support/fs/foreign_files.h"

namespace qor::orchestrator {

std::expected<std::string, int> read_file_bytes(const std::string& path, std::size_t limit) {
  auto bytes = support::read_foreign_file(path, limit);
  // An error without a number becomes EIO, so a failure never carries 0.
  if (!bytes) return std::unexpected(bytes.error().error_number != 0 ? bytes.error().error_number : EIO);
  return std::move(*bytes);
}

}  // namespace qor::orchestrator

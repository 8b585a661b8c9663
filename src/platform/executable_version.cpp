#include "platform/executable_version.h"

namespace qor::platform {

std::expected<std::string, std::string> read_executable_version(const std::string& path) {
  return std::unexpected("no version resource on " + path);
}

}  // namespace qor::platform

#include "project-manager/roots.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qor::pm {

support::RootName root_named_by_manager_settings(std::string_view path) {
  return support::RootName::named(std::filesystem::path(std::string(path)));
}

support::RootName root_named_by_vpm_settings(const std::filesystem::path& path) {
  return support::RootName::named(path);
}

support::RootName root_named_by_environment(const std::filesystem::path& path) {
  return support::RootName::named(path);
}

support::RootName temporary_root() {
  const char* named = std::getenv("TMPDIR");
  return support::RootName::named(named != nullptr && *named != '\0' ? std::filesystem::path(named)
                                                                     : std::filesystem::path("/tmp"));
}

}  // namespace qor::pm

#include "distribution/roots.h"

#include <string>

namespace qor::dist {

support::RootName install_root_named_by_arguments(std::string_view text) {
  return support::RootName::named(std::filesystem::path(std::string(text)));
}

support::RootName install_root_of_own_executable(const std::filesystem::path& folder) {
  return support::RootName::named(folder);
}

support::RootName input_named_by_arguments(std::string_view text) {
  return support::RootName::named(std::filesystem::path(std::string(text)));
}

}  // namespace qor::dist

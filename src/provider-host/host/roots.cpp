#include "provider-host/host/roots.h"

#include <string>

namespace qor::provider_host {

support::RootName root_named_by_request(std::string_view text) {
  return support::RootName::named(std::filesystem::path(std::string(text)));
}

support::RootName root_named_by_configuration(const std::filesystem::path& path) {
  return support::RootName::named(path);
}

}  // namespace qor::provider_host

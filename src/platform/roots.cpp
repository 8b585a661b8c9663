#include "platform/roots.h"

namespace qor::platform {

support::RootName root_named_by_configuration(const std::filesystem::path& path) {
  return support::RootName::named(path);
}

}  // namespace qor::platform

#include "support/fs/root_name.h"

namespace qor::support {

// Out of line on purpose: every call is then a reference the door check sees.
RootName RootName::named(std::filesystem::path path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_parent_path() && !normal.has_filename()) normal = normal.parent_path();
  if (normal.empty()) normal = ".";
  return RootName(std::move(normal));
}

}  // namespace qor::support

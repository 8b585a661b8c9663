#include "unity-bridge/roots.h"

#include <filesystem>

namespace qor::bridge {

support::RootName root_holding_named_root(const support::RootName& root) {
  std::filesystem::path path = root.path();
  if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
  return support::RootName::named(path.parent_path());
}

}  // namespace qor::bridge

#include "provider-host/new_databases/roots.h"

namespace qor::host::new_databases {

support::RootName output_folder_named_by_build(const std::filesystem::path& output) {
  const std::filesystem::path path = output.lexically_normal();
  return support::RootName::named(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace qor::host::new_databases

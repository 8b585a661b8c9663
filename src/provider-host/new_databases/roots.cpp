#include "provider-host/new_databases/roots.h"

namespace qor::host::new_databases {

support::RootName output_folder_named_by_build(const std::filesystem::path& output) {
  return support::RootName::named(output.has_parent_path() ? output.parent_path() : std::filesystem::path("."));
}

}  // namespace qor::host::new_databases

/*
 * Turns the configured output folder's text into the root name the image tool opens.
 */
#include "provider-host/new_databases/roots.h"

#include <filesystem>

namespace qor::host::new_databases {

support::RootName output_folder_named_by_build(const support::ConfiguredText& folder) {
  return support::RootName::named(std::filesystem::path(folder.text()));
}

}  // namespace qor::host::new_databases

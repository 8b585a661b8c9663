#pragma once
// Where the image tool's one root comes from: the folder of the output file
// the build names on its command line. This tool's own roots file (the
// providers' library keeps host/roots.cpp); it is built into the tool only.

#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::host::new_databases {

// The folder that holds the build's generated source, as its command line
// names it (ConfigurationReader::folder_holding of the output argument).
support::RootName output_folder_named_by_build(const support::ConfiguredText& folder);

}  // namespace qor::host::new_databases

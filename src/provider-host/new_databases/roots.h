#pragma once
// Where the image tool's one root comes from: the folder of the output file
// the build names on its command line. This tool's own roots file (the
// providers' library keeps host/roots.cpp); it is built into the tool only.

#include <filesystem>

#include "support/fs/root_name.h"

namespace qor::host::new_databases {

// The folder that holds `output` (the build's generated source), or the
// working folder for a bare name.
support::RootName output_folder_named_by_build(const std::filesystem::path& output);

}  // namespace qor::host::new_databases

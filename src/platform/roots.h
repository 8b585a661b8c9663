#pragma once
// Where the platform layer's trees come from: the folder of the named
// mutexes lies in a folder the configuration names (the environment's
// runtime or data folder, or a folder a caller's settings give). This file is
// the platform layer's one place that makes a root name.

#include <filesystem>

#include "support/fs/root_name.h"

namespace qor::platform {

// A folder the configuration names (environment, settings), as given.
support::RootName root_named_by_configuration(const std::filesystem::path& path);

}  // namespace qor::platform

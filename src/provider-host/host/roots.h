#pragma once
// Where the providers' trees come from. A root is a path the user named: in
// a request's parameter (a project, a folder or a file to bring in) or in the
// provider's configuration (its data folder, its database). Everything below
// a root is reached from the open root, never named as a root of its own; this
// file is the providers' one place that makes a root name.

#include <filesystem>
#include <string_view>

#include "support/fs/root_name.h"

namespace qor::provider_host {

// The path a request's parameter gives, as text.
support::RootName root_named_by_request(std::string_view text);

// A path the provider's configuration gives (environment, arguments).
support::RootName root_named_by_configuration(const std::filesystem::path& path);

}  // namespace qor::provider_host

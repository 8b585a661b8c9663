#pragma once
// Where the providers' trees come from. A root is a path the user named: in
// a request's parameter (a project, a folder or a file to bring in) or in the
// provider's configuration (its data folder, its database, the warehouse).
// Everything below a root is reached from the open root, never named as a
// root of its own; this file is the providers' one place that makes a root
// name.

#include <filesystem>
#include <string_view>

#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::provider_host {

// The path a request's parameter gives, as the request decoder read it.
support::RootName root_named_by_request(const support::RequestText& text);

// A project's path that a stored record of ours keeps (an inspection's
// binding, a task's parameters): the path the request that made the record
// named, as the record holds it.
support::RootName root_named_by_record(const support::RecordText& text);

// A path the provider's configuration gives (environment, arguments), as
// its reader read it.
support::RootName root_named_by_configuration(const support::ConfiguredText& text);

// The folder that holds a file the configuration names (the task database
// given by `--database`): its folder as named (ConfigurationReader::
// folder_holding), "." for a bare name.
support::RootName folder_of_configured_file(const support::ConfiguredText& file);

// The production line's data folder: "wyk-production" beside the configured
// warehouse root (a place the configuration gives by the warehouse, in no
// tree of ours).
support::RootName production_data_beside_warehouse(const support::ConfiguredText& warehouse_root);

}  // namespace qor::provider_host

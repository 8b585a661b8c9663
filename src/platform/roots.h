#pragma once
// Where the platform layer's trees come from: the folder of the named
// mutexes lies in a folder the configuration names (the environment's
// runtime or data folder, or a folder a caller's settings give), else in the
// account's home as the system records it. This file is the platform layer's
// one place that makes a root name.

#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::platform {

// A folder the configuration names (environment, settings), as given.
support::RootName root_named_by_configuration(const support::ConfiguredText& text);
// A folder the system's records name (the account's home), as reported.
support::RootName root_named_by_system_record(const support::SystemText& text);
// The folder that stands for no home at all, "/nonexistent" (the name the
// system gives accounts that have none): the program's own fixed name, for
// when neither the configuration nor the system names a folder.
support::RootName root_standing_for_no_home();

}  // namespace qor::platform

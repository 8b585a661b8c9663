#pragma once
// Where the orchestrator's trees come from when the library is handed a
// path rather than a root name. Everything below a root is reached from the
// open root, never named as a root of its own; this file is the library's
// one place that makes a root name.

#include <filesystem>

#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::orchestrator {

// A project folder that a project manager's settings list (the Creator
// Companion's or ALCOM's `userProjects`): the other program named it.
support::RootName root_named_by_manager_settings(const support::SettingsText& project_path);

// The folder holding the file `file` names (a database the configuration
// names by its path): named by the same namer, its names followed as the
// file's would be. "." for a bare file name.
support::RootName folder_of_named_file(const support::RootName& file);

}  // namespace qor::orchestrator

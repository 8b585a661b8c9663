#pragma once
// Where the installer's trees and files come from. The installation root is
// the folder the command line names with "--root", else the folder of the
// installer's own executable; an install's input folder is "--input"; a
// package file the user supplies to a stage is "--pack". Everything below
// a root is reached from the open root, never named as a root of its own;
// this file is the installer's one place that makes a root name.

#include <filesystem>

#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::dist {

// The installation root named by the "--root" argument, as given.
support::RootName install_root_named_by_arguments(const support::ConfiguredText& text);

// The installation root by default: `folder`, the folder that holds the
// running installer, as the system's record of our own executable gives it.
support::RootName install_root_of_own_executable(const support::SystemText& folder);

// A folder or file the command line names for the command to read ("--input",
// "--pack"), as given.
support::RootName input_named_by_arguments(const support::ConfiguredText& text);

}  // namespace qor::dist

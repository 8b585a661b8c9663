#pragma once
// Where project-manager's own roots come from. Most of its roots are named by
// its callers (a request's project, the provider's data folder) and arrive as
// a support::RootName; the names here are the ones this library reads itself,
// from another program's settings. Everything below such a root is reached
// from the open root, never named as a root of its own; this file is the
// library's one place that makes a root name.

#include <string_view>

#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::pm {

// A Unity project that a project manager's settings list (the Creator
// Companion's userProjects or localProjectFolders, ALCOM's userProjects), as
// that program wrote it.
support::RootName root_named_by_manager_settings(const support::SettingsText& path);

// A local package folder that the VPM settings list (userPackageFolders), or
// that a change was planned from: the user's folder we copy from, as the
// settings file stores it.
support::RootName root_named_by_vpm_settings(const support::SettingsText& path);

// The root a package folder of ours was registered below (a material run's
// artifact folder), as the request that named it gave it and the record of
// the registration keeps it (vpm/package_origins.h).
support::RootName root_named_by_vpm_registration(const support::RecordText& path);

// The provider data folder as the environment names it (QOR_PROVIDER_DATA,
// else LOCALAPPDATA's QOR folder, else this host's data folder's "qor"), for
// the installers that keep their files below it.
support::RootName root_named_by_environment(const support::ConfiguredText& path);

// The system's temporary folder as the environment names it: $TMPDIR when
// set and not empty, else /tmp.
support::RootName temporary_root();

}  // namespace qor::pm

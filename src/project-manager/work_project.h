#pragma once
// A work project: a Unity project this system manages, named by a marker
// {id, root} that ".qor/project.json" holds until the project identity
// replaces it. ensure_project_workspace checks that a folder is a Unity
// project and lays out the ".qor" folders the bridge and the snapshots use.
//
// The marker file is written in place (no temporary file), replacing
// whatever the file held. Runs on the caller's thread; no lock.

#include <expected>
#include <filesystem>
#include <string>

#include "project-manager/project_state_files.h"
#include "support/fs/beneath_root.h"

namespace qor::pm {

struct WorkProjectMarker {
  std::string id;              // the caller's name for the project ("proj-…" for created ones)
  std::filesystem::path root;  // the project folder, written as given
};

// The message of a folder without "ProjectSettings/ProjectVersion.txt".
inline constexpr std::string_view NOT_A_UNITY_PROJECT = "not a Unity project";

// {"id", "root"} in two-space indented JSON without a final line feed; fails
// with "path contains invalid UTF-8 characters" when the root is no UTF-8.
std::expected<std::string, std::string> serialize_work_project_marker(const WorkProjectMarker& marker);

// Requires "<root>/ProjectSettings/ProjectVersion.txt" to be a regular file
// below the root, no link followed (otherwise EINVAL with "not a Unity
// project" and nothing is made),
// creates ".qor/bridge" and ".qor/snapshots" and writes the marker to
// ".qor/project.json". Stops at the first failure; folders made stay. The
// project is the one `project` names (a missing folder is no Unity project);
// the marker's root is only written.
std::expected<void, SystemError> ensure_project_workspace(const support::RootName& project,
                                                          const WorkProjectMarker& marker);
// As above for the project open at `project` (the marker's root is only
// written): every name below it resolved without following a link, so the
// folders and the marker land in the folder the caller opened, whatever is
// put at the root's path meanwhile.
std::expected<void, SystemError> ensure_project_workspace(const support::BeneathDir& project,
                                                          const WorkProjectMarker& marker);

}  // namespace qor::pm

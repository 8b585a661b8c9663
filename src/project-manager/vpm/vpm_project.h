#pragma once
// A Unity project as the VPM client sees it: a folder holding `Packages/`,
// with
//   Packages/vpm-manifest.json  {"dependencies": {id: {"version"}},
//                                "locked": {id: {"version", "dependencies": {id: range}}}}
//                               absent: empty; unreadable or of the wrong shape: an error
//   Packages/<dir>/package.json the installed packages (a folder whose
//                               manifest does not parse, or has no name or
//                               no valid version, is not one; folders named
//                               ".qor-*" are the installer's staging folders)
//   ProjectSettings/ProjectVersion.txt  the Unity version from its
//                               "m_EditorVersion:" line (absent when unreadable)
//
// Loading reads files only; it changes nothing.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "project-manager/vpm/package_collection.h"
#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {

struct LockedPackage {
  std::string id;
  std::string version;
  std::vector<std::pair<std::string, std::string>> dependencies;  // id -> range, as listed
};

struct VpmManifest {
  std::vector<std::pair<std::string, std::string>> dependencies;  // id -> version, as listed
  std::vector<LockedPackage> locked;
  support::json::Value raw;  // the whole document as read (null when absent); other members survive a rewrite
};

struct InstalledPackage {
  fs::path folder;                            // Packages/<dir>
  PackageVersion package;                     // its package.json
  std::vector<std::string> vpm_dependencies;  // keys of "vpmDependencies", as listed
};

struct VpmProject {
  fs::path root;                                     // the project's path, for messages
  std::shared_ptr<const support::BeneathDir> tree;  // the project folder as loaded, open
  VpmManifest manifest;
  std::vector<InstalledPackage> installed;  // by folder name
  std::optional<std::string> unity_version;
  std::optional<UnityYearRelease> unity;  // parsed from unity_version
};

// Loads the project at `folder`. The error text names the file or folder
// that failed.
// Opens the project `folder` names (a request's project) and loads it.
std::expected<VpmProject, std::string> load_vpm_project(const support::RootName& folder);
// Loads the project open at `project`: every file below it is read without
// following a link, never blocking and within kVpmFileLimit; a link, a FIFO
// or a device at a package's package.json leaves that package out, and at
// the manifest is an error.
std::expected<VpmProject, std::string> load_vpm_project(const support::BeneathDir& project);

// The installed package with `id`; null when none.
const InstalledPackage* find_installed(const VpmProject& project, std::string_view id);

}  // namespace qor::pm::vpm

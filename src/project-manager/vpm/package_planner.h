#pragma once
// Planning changes of a project's packages: adding requested packages with
// their dependencies, removing packages, and resolving a project whose
// locked packages are missing. Plans read the project folder (legacy paths)
// but never change it; the installer (package_install.h) carries them out.
//
// Adding (plan_add_packages), for the found packages in request order:
//  - each joins the manifest's "dependencies" and is locked at its version;
//  - each "vpmDependencies" range of a package being locked is met by the
//    dependency's locked version when that satisfies it, else by the newest
//    satisfying version of the collection (local packages included;
//    pre-releases only as the range admits them), transitively; a requested
//    package is never replaced this way. No satisfying version fails the plan
//    naming the dependency, the range and who needs it;
//  - a locked version that a locked dependent's range excludes is a conflict
//    keyed by the excluded package;
//  - "legacyPackages" of an installed package that are installed or locked
//    are removed ("Legacy"); existing "legacyFolders"/"legacyFiles" (array
//    of paths or object keyed by path) go to the delete lists, project
//    relative, when they are relative, stay inside the project and pass
//    through no link; others are left out;
//  - locked packages left unreached from "dependencies" are removed
//    ("Unused").
// A package gets an install change when its locked version changes or it
// is not installed at that version, and a local package also when its
// folder holds other content under the installed version than the
// installer put into the project's copy (its install record says what that
// copy was made from and with). A change the user made in the project's
// copy is no reason to install, nor is a folder rewritten with the same
// bytes; a copy no record describes is compared with the folder.

#include <expected>
#include <string>
#include <vector>

#include "project-manager/vpm/package_changes.h"

namespace qor::pm::vpm {

// A package a request found: its version and where it comes from.
struct FoundVersion {
  const PackageVersion* version = nullptr;
  const RepoSource* repo = nullptr;     // set for a repository version
  const LocalPackage* local = nullptr;  // set for a local package
};

// The package with `id` at exactly `version` (any yanked state), or, without
// a version, the newest that is neither a pre-release nor yanked, whatever
// Unity version it targets; repositories first, then local packages, the
// first of equal versions winning. None when nothing matches.
std::optional<FoundVersion> find_requested_package(const PackageCollection& collection, const std::string& id,
                                                   const std::optional<support::semver::Version>& version);

// Plans adding `found` (in request order) to `project`. The error text
// names what cannot be met.
std::expected<PendingChanges, std::string> plan_add_packages(const VpmProject& project,
                                                             const PackageCollection& collection,
                                                             const std::vector<FoundVersion>& found);

// Why a removal cannot be planned.
struct RemovalFailure {
  enum class Kind { io, not_installed, conflicts };
  Kind kind = Kind::io;
  std::vector<std::string> packages;  // not_installed: the missing ids; conflicts: the dependents
  std::string text;                   // the client's error text
};

// Plans removing `ids` (caller's order): ids neither locked nor installed
// fail with "not installed"; a package that stays and depends on a removed
// one fails with "conflicts"; else each id is removed ("Requested") with
// what that leaves unreached ("Unused").
std::expected<PendingChanges, RemovalFailure> plan_removal(const VpmProject& project,
                                                           const std::vector<std::string>& ids);

// True when some locked package is not installed at its locked version.
bool needs_resolving(const VpmProject& project);

// The resolution: every locked package not installed at its locked version,
// looked up at exactly that version, or the ids that nothing provides.
struct Resolution {
  PendingChanges pending;               // installs only; the manifest unchanged
  std::vector<std::string> unresolved;  // in manifest order
};
Resolution plan_resolution(const VpmProject& project, const PackageCollection& collection);

// Whether `id` may name a folder of Packages/: one segment of
// [A-Za-z0-9._-], not "." or "..".
bool valid_package_id(std::string_view id);

}  // namespace qor::pm::vpm

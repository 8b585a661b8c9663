#pragma once
// Bringing a project in line with its manifest's lock: when some locked
// package is not installed at its locked version, each one is looked up at
// exactly that version (repositories, then local packages) and installed.
// A project that needs nothing is answered without reading the package
// collection or contacting any repository.
//
// Runs under the project's job lock (project_job_lock.h) from loading the
// project to its last write.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "project-manager/vpm/kept_copies.h"
#include "project-manager/vpm/vpm_backend.h"

namespace qor::pm::vpm {

struct ResolvedInstall {
  std::string package_id;
  std::string version;
  std::string source;  // the repository's id (else its address or name), or "local"
};

// At most one of the three lists is filled.
struct ResolveOutcome {
  std::vector<ResolvedInstall> installed;                         // sorted by package id
  std::vector<std::string> already_satisfied;                     // declared dependencies, manifest order
  std::vector<std::pair<std::string, std::string>> unresolved;    // (id, "qor.vpm.no_matching_package"), sorted
  // What the install kept rather than deleting (package_install.h), with
  // what earlier changes kept and no answer named yet.
  std::vector<KeptCopy> kept_copies;
};

// Errors (corr-vpm-resolve, reason = the error text alone):
// qor.vpm.backend_unavailable when the settings or the package cache cannot
// be loaded (a failed refresh falls back to the cache silently);
// qor.vpm.project_load_failed; qor.vpm.apply_failed. The repository state
// file's error is the listings' (corr-vpm-catalog). Locked packages nothing
// provides are not an error: they come back unresolved, nothing installed.
std::expected<ResolveOutcome, VpmError> vpm_resolve_project(const VpmBackend& backend, const support::RootName& project);
// The same for a project the caller holds open: loaded and changed below
// that folder.
std::expected<ResolveOutcome, VpmError> vpm_resolve_project(const VpmBackend& backend, const support::BeneathDir& project);

}  // namespace qor::pm::vpm

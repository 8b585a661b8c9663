#pragma once
// The adapter's private VPM environment: a VPM backend home folder at
// `<production data>/vpm-environment`, never the user's own settings. Work
// project preparation registers and refreshes the repositories production
// needs there; the source import installs known packages into a line's work
// project through it. Every use holds one process-wide lock ("WYK VPM
// environment") for its whole length, since the backend keeps its settings
// and repository caches in files of that folder; nothing stays in memory
// between uses.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_contract.h"
#include "project-manager/vpm/repo_fetch.h"
#include "project-manager/vpm/vpm_backend.h"
#include "provider-host/wyk_production_adapter/known_packages.h"
#include "support/fs/root_name.h"
#include "support/guarded.h"

namespace qor::host {

// The held environment lock; released when it goes.
using VpmEnvironmentLock = support::Guarded<int>::Accessor;
VpmEnvironmentLock lock_vpm_environment();

// The environment's home folder below the production data folder.
std::filesystem::path vpm_environment_folder(const std::filesystem::path& data_folder);

// The environment's home, opened below the data folder (made when missing)
// without following a link: a link at it is qor.vpm.backend_unavailable.
std::expected<pm::vpm::VpmHome, orchestrator::AppErrorV1> open_vpm_environment_home(
    const support::RootName& data_folder);

// A backend on the environment folder whose download client allows 20 s to
// connect and 600 s per request (`limits` for tests); the backend's error as
// it comes. The caller holds the lock.
std::expected<pm::vpm::VpmBackend, orchestrator::AppErrorV1> open_vpm_environment(
    const support::RootName& data_folder, const pm::vpm::VpmHttpLimits& limits = {});

// Makes sure the repository at `repository_index_url` is subscribed and its
// listing cached: subscribes it when no listed repository has that URL,
// refreshes it by its id when it is not cached. dependencies_unavailable when
// it is still not listed after subscribing, or is neither cached nor has an
// id; the backend's errors as they come. The caller holds the lock.
std::expected<void, orchestrator::AppErrorV1> ensure_known_repository(const pm::vpm::VpmBackend& backend,
                                                                      std::string_view repository_index_url,
                                                                      std::string_view display_name);

// Installs `package` into the run's work project through the environment,
// under the lock: its repository first, then the newest stable release of
// `release_line` when one is given (dependencies_unavailable when none),
// then a preview that must be neither destructive nor conflicting
// (dependencies_conflict, listing the conflicts), then the apply confirming
// the preview's digest. Nothing is rolled back on failure.
std::expected<void, orchestrator::AppErrorV1> install_known_package(
    const support::RootName& data_folder, const orchestrator::ProductionRun& run, const KnownPackage& package,
    const std::optional<std::string>& release_line, const pm::vpm::VpmHttpLimits& limits = {});

// The known packages, in table order, that preparation registers for a run:
// detected by scanning, with a marker keyword, asset GUID or version set,
// and pinned by the run.
std::vector<KnownPackage> pinned_known_packages(std::span<const KnownPackage> table,
                                                const std::map<std::string, std::string>& pins);

// `texts` as a bracketed list of quoted texts ("[\"a\", \"b\"]"), quotation
// marks, backslashes and control characters escaped.
std::string quoted_text_list(const std::vector<std::string>& texts);

}  // namespace qor::host

#pragma once
// The repository state file `.qor/vpm-repo-state.json` in a VPM home folder:
// the ids of the subscribed repositories the user switched off. Its written
// form, byte for byte:
//
//   {
//     "schemaVersion": 1,
//     "disabledRepoIds": [
//       "a",
//       "b"
//     ]
//   }\n
//
// with `"disabledRepoIds": []` on one line when the set is empty. The reader
// takes an object (or a two-element array) with both keys, ignores other
// keys, and refuses a repeated or missing key, a wrong type, trailing text
// and any version but 1. A bad file is never repaired or removed.
//
// Also here: enabling, disabling and removing a subscription, the listing
// with the enabled flag, and the effective settings (the loaded settings
// without the disabled repositories), which every package-collecting
// operation uses.

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm/vpm_settings.h"

namespace qor::pm::vpm {

// Ids compare by their bytes.
using RepoIdSet = std::set<std::string>;

// home / ".qor" / "vpm-repo-state.json".
fs::path repo_state_path(const fs::path& home);

// The set; empty when the file does not exist. Error texts: "reading the
// state file failed: <system text>", "parsing the state file failed:
// <reader text>", "unsupported state schema version <n> (expected 1)".
std::expected<RepoIdSet, std::string> read_repo_state(const VpmHome& home);

// The written form above for `ids`.
std::string repo_state_text(const RepoIdSet& ids);

// Creates `.qor` in `home` and replaces the state file with the text through
// a fresh file renamed over it. The system's text on failure.
std::expected<void, std::string> write_repo_state(const VpmHome& home, const RepoIdSet& ids);

// Removes `id` from the disabled set of `home`; writes only when it was
// there. Errors: qor.vpm.repo_write_failed with the reading or writing step.
// The caller holds lock_vpm_home.
std::expected<void, VpmError> forget_disabled_repo(const VpmHome& home, const std::string& id);

// A copy of `settings` without every repository whose id is disabled;
// repositories without an id stay. The error is the state reader's text.
std::expected<VpmSettings, std::string> load_effective_settings(const VpmHome& home, const VpmSettings& settings);

// Marks a subscribed repository enabled or disabled; writes only when the
// set changes. qor.vpm.repo_not_found when no subscription has the id.
std::expected<void, VpmError> vpm_set_repository_enabled(const VpmBackend& backend, const std::string& repo_id,
                                                         bool enabled);
std::expected<void, VpmError> vpm_enable_repository(const VpmBackend& backend, const std::string& repo_id);
std::expected<void, VpmError> vpm_disable_repository(const VpmBackend& backend, const std::string& repo_id);

// Unsubscribes every repository with the id, saves the settings, then
// forgets each removed id's disabled mark. The cache file stays.
std::expected<void, VpmError> vpm_remove_repository(const VpmBackend& backend, const std::string& repo_id);

// Every subscription in settings order with its enabled flag.
std::expected<std::vector<RepoInfoV02>, VpmError> vpm_repository_states(const VpmBackend& backend);

// The record of one subscription of `home`; `cached` from repo_cache_readable.
RepoInfoV01 repo_info_from_setting(const VpmHome& home, const UserRepo& repo);

// The file `path` of `home` (see VpmHome::open_file) can be read and holds a
// JSON object; the one-argument form reads a file of the user's.
bool repo_cache_readable(const VpmHome& home, const fs::path& path);
bool repo_cache_readable(const fs::path& path);

}  // namespace qor::pm::vpm

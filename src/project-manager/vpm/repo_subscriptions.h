#pragma once
// Repository subscriptions: adding a remote repository (fetched once to
// learn its id), adding a local folder's `repo.json`, refreshing a remote
// subscription's cache with a conditional request, and listing them all.
//
// Repositories are fetched over HTTPS only: any other scheme is refused with
// qor.vpm.repo_invalid "url is not an https address". Refresh writes only
// cache files directly inside the home folder's `Repos/`; a subscription
// whose manifest lies elsewhere (a local `repo.json`, even one declaring a
// URL) is never fetched over: the refresh succeeds and writes nothing.
//
// All four run on the calling thread. The two adds hold lock_vpm_home from
// loading the settings to forgetting the repository's disabled mark.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm/vpm_errors.h"
#include "support/url/url.h"

namespace qor::pm::vpm {

// Parses a repository address: the normalised https URL, or
// qor.vpm.repo_invalid with "url is not an https address" or
// "url does not parse: <parser text>".
std::expected<support::url::Url, VpmError> parse_repository_url(std::string_view text);

// Whether `cache` names a file directly inside home/Repos: the only
// manifests a refresh may rewrite.
bool inside_repos_folder(const fs::path& home, const fs::path& cache);

// Subscribes the repository at `url` under `name` (recorded as given), with
// its cache path `Repos/<hash_fnv1a64(normalised url)>.json`; the cache is
// written by the first refresh.
std::expected<void, VpmError> vpm_add_remote_repository(const VpmBackend& backend, std::string_view url,
                                                        const std::string& name);

// Subscribes the `repo.json` of the folder at `path` (resolved to its
// canonical form) under `name`.
std::expected<void, VpmError> vpm_add_local_repository(const VpmBackend& backend, const fs::path& path,
                                                       const std::string& name);

// Renews the cache of the first subscription with `repo_id`. True when the
// cache file was rewritten; false when nothing had to be fetched or written
// (no address, a manifest outside Repos/, or the server's "not modified").
std::expected<bool, VpmError> vpm_refresh_repository(const VpmBackend& backend, const std::string& repo_id);

// Every subscription in settings order, disabled ones included.
std::expected<std::vector<RepoInfoV01>, VpmError> vpm_list_repositories(const VpmBackend& backend);

}  // namespace qor::pm::vpm

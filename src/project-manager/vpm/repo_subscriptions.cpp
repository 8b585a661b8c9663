/*
 * Adds, refreshes and lists the subscriptions kept as user_repos entries in the settings of a
 * home. Both adds check their address or path first, then load the settings under the home lock,
 * look for a duplicate, append one entry, save, and last drop the disabled mark of the id they
 * learned. A refresh leaves the settings alone: it finds the entry by id, takes what it needs from
 * the old cache document, asks the server conditionally and rewrites the cache file only when new
 * content arrives. Failures return as VpmError values whose reason usually names the step.
 */
#include "project-manager/vpm/repo_subscriptions.h"

#include <cstring>

#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/repo_state.h"
#include "project-manager/vpm/vpm_files.h"
#include "support/fs/atomic_file.h"
#include "support/fs/foreign_files.h"
#include "support/fs/real_path.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::pm::vpm {
namespace {

// The scheme of an absolute URL text ("ALPHA *(ALPHA / DIGIT / + / - / .)"
// before the first colon), lower-cased; none when the text has none.
std::optional<std::string> scheme_of(std::string_view text) {
  text = support::trim_white_space(text);
  const std::size_t colon = text.find(':');
  // A colon at index 0 leaves an empty scheme, which must be turned away before scheme[0] is read.
  // Dots are allowed, so "example.com:443/x" yields the scheme "example.com", and
  // parse_repository_url refuses it as not https.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return support::to_ascii_lowercase(scheme);
}

// The URL text as the settings compare it: normalised when it parses.
std::string normalized_or_raw(const std::string& url) {
  // A stored address that does not parse must not make the add fail, so it is compared as it
  // stands.
  const auto parsed = support::url::parse(url);
  return parsed ? parsed->serialize() : url;
}

bool is_reserved_id(const std::string& id) { return id == kOfficialRepoId || id == kCuratedRepoId; }

// The client's guard: no official or curated id, no id already subscribed.
bool guard_accepts(const VpmSettings& settings, const std::optional<std::string>& id) {
  // A listing without an id passes, since there is nothing to compare; for such repositories only
  // the address check in the remote add catches duplicates. Ids are compared exactly, so "Com.t"
  // is no duplicate of "com.t".
  if (!id) return true;
  if (is_reserved_id(*id)) return false;
  return std::none_of(settings.user_repos.begin(), settings.user_repos.end(),
                      [&](const UserRepo& r) { return r.id == id; });
}

std::expected<void, VpmError> save_for_add(const VpmHome& home, const VpmSettings& settings) {
  if (auto saved = save_vpm_settings(home, settings); !saved) {
    return std::unexpected(repo_write_failed_error(step_reason(kStepSaveIsolatedSettings, saved.error())));
  }
  return {};
}

}  // namespace

bool inside_repos_folder(const fs::path& home, const fs::path& cache) {
  // By the names alone: below a home of ours nothing on the way is followed
  // as a link when the file is written, and a home of the user's is the
  // Creator Companion's to lay out.
  const auto name = support::relative_below(repos_folder(home).lexically_normal(), cache.lexically_normal());
  // For a home H, "H/Repos/a.json" leaves "a.json" and passes. "H/Repos/sub/a.json" leaves a name
  // with a slash and fails, and "H/Repos/../a.json" normalises to "H/a.json", which is not below
  // the folder.
  return name && !name->empty() && name->find('/') == std::string::npos;
}

std::expected<support::url::Url, VpmError> parse_repository_url(std::string_view text) {
  const auto scheme = scheme_of(text);
  // Schemes such as ftp or file are refused before parsing, so they get this message whatever the
  // parser thinks of them. An http address goes on to the parser: a malformed one reports the
  // parse error, a well-formed one is refused by the scheme check after it.
  if (scheme && *scheme != "https" && *scheme != "http") return std::unexpected(repo_invalid_error("url is not an https address"));
  auto parsed = support::url::parse(text);
  if (!parsed) return std::unexpected(repo_invalid_error("url does not parse: " + parsed.error().message));
  if (parsed->scheme != "https") return std::unexpected(repo_invalid_error("url is not an https address"));
  return std::move(*parsed);
}

std::expected<void, VpmError> vpm_add_remote_repository(const VpmBackend& backend, std::string_view url,
                                                        const std::string& name) {
  auto parsed = parse_repository_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  // This one text serves the duplicate check, the cache name, the request and the stored entry, so
  // two spellings of an address cannot become two subscriptions.
  const std::string normalized = parsed->serialize();
  const fs::path cache = repo_cache_path(backend.home.path(), normalized);

  // The lock also covers the fetch: the guard needs the id from the listing, and it has to judge
  // the same settings that are saved afterwards.
  const auto lock = lock_vpm_home(backend.home);
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(repo_write_failed_error(step_reason(kStepLoadIsolatedSettings, settings.error())));
  // Done before the fetch, so a known address costs no request. Entries without a url are skipped.
  for (const UserRepo& r : settings->user_repos) {
    if (r.url && normalized_or_raw(*r.url) == normalized) {
      return std::unexpected(repo_invalid_error("a repository with this url is already subscribed"));
    }
  }
  // Sent without headers or an entity tag. As nothing is cached yet, an answer without a manifest
  // has nothing to fall back on and is an error, unlike in a refresh.
  auto fetched = fetch_repo_manifest(*backend.http, normalized, {}, std::nullopt);
  if (!fetched) return std::unexpected(repo_fetch_failed_error("fetching the remote repository manifest: " + fetched.error()));
  if (!fetched->manifest) return std::unexpected(repo_fetch_failed_error("the remote manifest fetch returned no content"));
  auto listing = parse_repo_listing(*fetched->manifest);
  if (!listing) return std::unexpected(repo_fetch_failed_error("fetching the remote repository manifest: " + listing.error()));
  if (!guard_accepts(*settings, listing->id)) {
    return std::unexpected(repo_invalid_error("the library guard refused this subscription (official/curated or duplicate id)"));
  }
  UserRepo repo;
  repo.local_path = cache.string();
  repo.url = normalized;
  repo.name = name;
  repo.id = listing->id;
  settings->user_repos.push_back(std::move(repo));
  if (auto saved = save_for_add(backend.home, *settings); !saved) return saved;
  // A listing without an id has its mark looked up under the normalised address. This runs after
  // the save, so an error from here is returned with the subscription already recorded.
  return forget_disabled_repo(backend.home, listing->id.value_or(normalized));
}

std::expected<void, VpmError> vpm_add_local_repository(const VpmBackend& backend, const fs::path& path,
                                                       const std::string& name) {
  // The user's own folder, named as the user likes (links followed).
  const auto real = support::real_path(path);
  if (!real) {
    return std::unexpected(repo_invalid_error("local repository path does not resolve: " +
                                              std::generic_category().message(real.error())));
  }
  const fs::path& folder = *real;
  // Both layers of the status result must hold a value, so a failed lookup and an absent entry
  // alike count as "not this kind". S_IFMT masks off the permission bits and leaves the file type.
  const auto is_kind = [](const fs::path& at, mode_t kind) {
    const auto st = support::foreign_status(at);
    return st && *st && ((*st)->st_mode & S_IFMT) == kind;
  };
  if (!is_kind(folder, S_IFDIR)) return std::unexpected(repo_invalid_error("local repository path is not a directory"));
  const fs::path manifest = folder / "repo.json";
  if (!is_kind(manifest, S_IFREG)) {
    return std::unexpected(repo_invalid_error("repo.json is missing in the local repository directory"));
  }
  // The settings are JSON text: a path that is not UTF-8 could not be
  // stored as itself.
  if (!support::is_valid_utf8(manifest.native())) {
    return std::unexpected(repo_invalid_error("local repository path is not valid UTF-8"));
  }

  const auto lock = lock_vpm_home(backend.home);
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(repo_write_failed_error(step_reason(kStepLoadIsolatedSettings, settings.error())));
  for (const UserRepo& r : settings->user_repos) {
    // Stored paths are normalised as text, without touching the disk, so an entry whose folder has
    // vanished can still be compared.
    if (fs::path(r.local_path).lexically_normal() == manifest) {
      return std::unexpected(repo_invalid_error("a repository with this path is already subscribed"));
    }
  }
  // Neither id nor url is recorded, even when the manifest declares them. The guard is therefore
  // not run, and a refresh, which searches by id, does not select such an entry.
  UserRepo repo;
  repo.local_path = manifest.string();
  repo.name = name;
  settings->user_repos.push_back(std::move(repo));
  if (auto saved = save_for_add(backend.home, *settings); !saved) return saved;

  // The subscription is saved by now, so a manifest that is unreadable, not a JSON object or
  // without a string id still means success; there is just no mark to forget.
  const auto text = read_whole_file(manifest, kRepoCacheLimit);
  if (!text) return {};
  const auto doc = support::json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  const auto id = doc->find("id");
  if (id == doc->end() || !id->is_string()) return {};
  return forget_disabled_repo(backend.home, id->get<std::string>());
}

std::expected<bool, VpmError> vpm_refresh_repository(const VpmBackend& backend, const std::string& repo_id) {
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(repo_write_failed_error(step_reason(kStepLoadIsolatedSettings, settings.error())));
  // An entry without an id never equals repo_id, and if two entries share the id, the first in
  // settings order is taken.
  const auto found = std::find_if(settings->user_repos.begin(), settings->user_repos.end(),
                                  [&](const UserRepo& r) { return r.id == repo_id; });
  if (found == settings->user_repos.end()) return std::unexpected(repo_not_found_error(repo_id));
  const fs::path cache = found->local_path;
  std::optional<std::string> url = found->url;
  HeaderFields headers = found->headers;
  std::optional<std::string> etag;
  // The settings' url wins and the document's is only a fallback, but the document's headers
  // replace those of the settings, and the entity tag comes from it alone. If the cache cannot be
  // read, the settings' headers are sent without a tag, which asks for the full listing.
  if (const auto text = backend.home.read_file(cache, kRepoCacheLimit)) {
    if (auto doc = read_repo_cache_document(*text)) {
      if (!url) url = doc->repo.url;
      headers = std::move(doc->headers);
      etag = doc->etag;
    }
  }
  if (!url) return false;
  // Only the client's own cache files are rewritten; a manifest elsewhere is
  // the user's file.
  if (!inside_repos_folder(backend.home.path(), cache)) return false;
  auto parsed = parse_repository_url(*url);
  if (!parsed) return std::unexpected(parsed.error());

  auto fetched = fetch_repo_manifest(*backend.http, parsed->serialize(), headers, etag);
  if (!fetched) return std::unexpected(repo_fetch_failed_error(step_reason("refreshing the repository cache", fetched.error())));
  // The server answered "not modified": the cache file keeps its bytes and its tag.
  if (!fetched->manifest) return false;
  std::optional<std::string> new_etag = fetched->etag;
  // An empty tag is stored as none, so the next refresh is unconditional. The old tag is not
  // carried over, because it belongs to the content being replaced.
  if (new_etag && new_etag->empty()) new_etag.reset();
  const std::string text = repo_cache_document_text(repo_cache_document_value(*fetched->manifest, headers, new_etag));

  auto folder = backend.home.folder_of(cache);
  if (!folder) {
    return std::unexpected(repo_write_failed_error(
        step_reason("creating the repository cache directory", std::strerror(folder.error().error_number))));
  }
  if (auto written = support::write_file_atomic(*folder, cache.filename().string(), text); !written) {
    return std::unexpected(repo_write_failed_error(step_reason("writing the refreshed repository cache", written.error().message)));
  }
  return true;
}

std::expected<std::vector<RepoInfoV01>, VpmError> vpm_list_repositories(const VpmBackend& backend) {
  auto settings = load_vpm_settings(backend.home);
  if (!settings) return std::unexpected(listing_step_error(kStepLoadSettings, settings.error()));
  std::vector<RepoInfoV01> out;
  // Settings that fail to load are the one error here; a missing or broken cache file shows up in
  // the entry's cached field.
  for (const UserRepo& r : settings->user_repos) out.push_back(repo_info_from_setting(backend.home, r));
  return out;
}

}  // namespace qor::pm::vpm

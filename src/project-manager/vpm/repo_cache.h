#pragma once
// Repository listings and the cache documents that hold them below a VPM
// home folder's `Repos/`.
//
// A listing is a JSON object: optional texts "id", "name", "url", "author"
// and an optional "packages" object of package name -> {"versions": {version
// text -> version manifest object}}.
//
// A cache document wraps a listing:
//   {"repo": <listing>, "headers": {...} (only when not empty),
//    "qorVpmCache": {"etag": "<entity tag>"} (only when the server sent one)}
// written pretty-printed with two-space indentation and one final line
// feed. The reader also takes a bare listing (a local repository's
// `repo.json`), which has no headers and no entity tag.
//
// Cache file names: `vrc-official.json` and `vrc-curated.json` for the two
// listings the client knows by id; `<hash_fnv1a64(url)>.json` for any other
// subscription, from the URL's normalised text.
//
// Pure functions over texts and values; the file access is the caller's.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project-manager/vpm/vpm_settings.h"
#include "support/json/json.h"

namespace qor::pm::vpm {

inline constexpr std::string_view kOfficialRepoId = "com.vrchat.repos.official";
inline constexpr std::string_view kCuratedRepoId = "com.vrchat.repos.curated";
// The member of a cache document under which this client keeps its own data.
inline constexpr std::string_view kCacheMetaKey = "qorVpmCache";

struct RepoListing {
  support::json::Value doc;  // the listing object as read (or fetched)
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> url;  // the address the listing declares for itself
};

struct RepoCacheDocument {
  RepoListing repo;
  HeaderFields headers;             // as stored; empty for a bare listing
  std::optional<std::string> etag;  // a non-empty entity tag, when stored
};

// Checks a listing value's shape (see above); the error says which member
// is wrong.
std::expected<RepoListing, std::string> parse_repo_listing(support::json::Value doc);

// Reads a cache file's text: a cache document or a bare listing. The error
// is the JSON reader's text or the shape problem.
std::expected<RepoCacheDocument, std::string> read_repo_cache_document(std::string_view text);

// The entity tag stored in a cache file's text: the "etag" text of the
// object under kCacheMetaKey of a JSON object. None when the text is no such
// object or the tag is empty.
std::optional<std::string> cached_etag(std::string_view text);

// The cache document {"repo", "headers" when not empty, kCacheMetaKey when
// `etag` is given}, and its file text (pretty, final line feed).
support::json::Value repo_cache_document_value(const support::json::Value& repo, const HeaderFields& headers,
                                               const std::optional<std::string>& etag);
std::string repo_cache_document_text(const support::json::Value& document);

// home / "Repos".
fs::path repos_folder(const fs::path& home);
// home / "Repos" / "<16 hex digits>.json" for a normalised URL text.
fs::path repo_cache_path(const fs::path& home, std::string_view normalized_url);
fs::path official_cache_path(const fs::path& home);  // Repos/vrc-official.json
fs::path curated_cache_path(const fs::path& home);   // Repos/vrc-curated.json

// Whether the listing is the official one with the avatar SDK: id exactly
// kOfficialRepoId and a package "com.vrchat.avatars" with a version.
bool official_listing_usable(const RepoListing& listing);

}  // namespace qor::pm::vpm

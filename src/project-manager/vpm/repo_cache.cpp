/*
 * Converts repository listings and their cache documents between JSON and checked structures, and
 * works out the cache file paths. A cache document is either a bare listing or a wrapper with the
 * listing under "repo", beside optional headers and an etag. read_repo_cache_document tells the
 * two apart and passes the listing through parse_repo_listing, while repo_cache_document_value and
 * repo_cache_document_text produce the wrapper. No function here opens a file: callers supply the
 * text and use the paths.
 */
#include "project-manager/vpm/repo_cache.h"

#include "support/hex_hash.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

}  // namespace

// Checks shape only. Absent or null members are accepted, a wrong type fails the whole listing,
// and members not named here stay in `doc` unexamined.
std::expected<RepoListing, std::string> parse_repo_listing(Value doc) {
  if (!doc.is_object()) return std::unexpected(std::string("repository listing is not a JSON object"));
  RepoListing listing;
  using TextSlot = std::pair<const char*, std::optional<std::string>*>;
  // Pairs each key with the field it fills, so one loop body applies the same rule to all three.
  for (auto [key, slot] : {TextSlot{"id", &listing.id}, TextSlot{"name", &listing.name}, TextSlot{"url", &listing.url}}) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected("repository listing member `" + std::string(key) + "` is not a string");
    *slot = it->get<std::string>();
  }
  if (const auto it = doc.find("packages"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("repository listing member `packages` is not an object"));
    for (const auto& [name, package] : it->items()) {
      if (!package.is_object()) return std::unexpected("package `" + name + "` is not an object");
      const auto versions = package.find("versions");
      if (versions == package.end() || versions->is_null()) continue;
      if (!versions->is_object()) return std::unexpected("package `" + name + "` has no versions object");
      for (const auto& [version, manifest] : versions->items()) {
        if (!manifest.is_object()) return std::unexpected("package `" + name + "` version `" + version + "` is not an object");
      }
    }
  }
  // Moved last, because the loops above hold references into `doc`.
  listing.doc = std::move(doc);
  return listing;
}

std::expected<RepoCacheDocument, std::string> read_repo_cache_document(std::string_view text) {
  auto doc = support::json::parse(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected(std::string("repository cache is not a JSON object"));
  RepoCacheDocument out;
  const auto repo = doc->find("repo");
  // Without "repo" the whole document is the listing, so it can be moved; headers and etag stay
  // empty.
  if (repo == doc->end()) {
    auto listing = parse_repo_listing(std::move(*doc));
    if (!listing) return std::unexpected(listing.error());
    out.repo = std::move(*listing);
    return out;
  }
  // Passed as a copy, since `doc` is still needed for the headers.
  auto listing = parse_repo_listing(*repo);
  if (!listing) return std::unexpected(listing.error());
  out.repo = std::move(*listing);
  if (const auto headers = doc->find("headers"); headers != doc->end() && !headers->is_null()) {
    if (!headers->is_object()) return std::unexpected(std::string("repository cache member `headers` is not an object"));
    for (const auto& [k, v] : headers->items()) {
      if (!v.is_string()) return std::unexpected("repository cache header `" + k + "` is not a string");
      out.headers.emplace_back(k, v.get<std::string>());
    }
  }
  // Parses the text a second time. A malformed etag gives none here, whereas a malformed header
  // fails the read.
  out.etag = cached_etag(text);
  return out;
}

// Every defect, from unparsable text to an etag of zero length, gives nullopt, so callers need no
// error path.
std::optional<std::string> cached_etag(std::string_view text) {
  auto doc = support::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto meta = doc->find(kCacheMetaKey);
  if (meta == doc->end() || !meta->is_object()) return std::nullopt;
  const auto etag = meta->find("etag");
  if (etag == meta->end() || !etag->is_string() || etag->get_ref<const std::string&>().empty()) return std::nullopt;
  return etag->get<std::string>();
}

// Empty headers and a missing etag leave their members out instead of writing empty ones. Headers
// become object members, so of two entries with the same name the later value stays.
Value repo_cache_document_value(const Value& repo, const HeaderFields& headers, const std::optional<std::string>& etag) {
  Value doc = Value::object();
  doc["repo"] = repo;
  if (!headers.empty()) {
    Value h = Value::object();
    for (const auto& [k, v] : headers) h[k] = v;
    doc["headers"] = std::move(h);
  }
  if (etag) doc[std::string(kCacheMetaKey)] = Value{{"etag", *etag}};
  return doc;
}

std::string repo_cache_document_text(const Value& document) { return support::json::write_pretty(document) + "\n"; }

fs::path repos_folder(const fs::path& home) { return home / "Repos"; }

// Hashing turns a URL, whose slashes cannot stand in a file name, into a single name. The URL must
// be normalized the same way on each call, or the same repository lands in another file.
fs::path repo_cache_path(const fs::path& home, std::string_view normalized_url) {
  return repos_folder(home) / (support::hash_fnv1a64(normalized_url) + ".json");
}

fs::path official_cache_path(const fs::path& home) { return repos_folder(home) / "vrc-official.json"; }
fs::path curated_cache_path(const fs::path& home) { return repos_folder(home) / "vrc-curated.json"; }

// Repeats type checks because parse_repo_listing lets absent and null members through. A listing
// with the right id but `"versions": {}` for the avatars package is still unusable.
bool official_listing_usable(const RepoListing& listing) {
  if (listing.id != kOfficialRepoId) return false;
  const auto packages = listing.doc.find("packages");
  if (packages == listing.doc.end() || !packages->is_object()) return false;
  const auto avatars = packages->find("com.vrchat.avatars");
  if (avatars == packages->end() || !avatars->is_object()) return false;
  const auto versions = avatars->find("versions");
  return versions != avatars->end() && versions->is_object() && !versions->empty();
}

}  // namespace qor::pm::vpm

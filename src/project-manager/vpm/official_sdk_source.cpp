/*
 * Checks the cached package listing first and goes to the network only when that cache fails the
 * check. A fetched body passes through a size limit, the JSON parser, the listing parser and the
 * same usability test as the cache before anything is written. The cache is written first and the
 * source record second, so the record is reached only after the cache write succeeded. The Unity
 * parser and the compatibility rule at the end are pure functions that share no state with the
 * fetch.
 */
#include "project-manager/vpm/official_sdk_source.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "project-manager/vpm/repo_cache.h"
#include "project-manager/vpm/vpm_files.h"
#include "project-manager/vpm_build_settings.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

// A file that can't be read, a text that doesn't parse and a listing that fails the identity test
// all count as unusable, so each leads to a fetch rather than an error.
bool cache_usable(const VpmHome& home, const fs::path& cache) {
  const auto text = home.read_file(cache, kRepoCacheLimit);
  if (!text) return false;
  const auto doc = read_repo_cache_document(*text);
  return doc && official_listing_usable(doc->repo);
}

}  // namespace

std::string official_listing_url() { return QOR_VPM_OFFICIAL_LISTING; }

std::expected<std::string, VpmError> fetch_official_listing(const VpmHttp& http, const std::string& listing_url) {
  auto fetched = fetch_listing_body(http, listing_url, {}, kOfficialListingBudget,
                                    "official SDK feed exceeds the metadata budget");
  if (!fetched) {
    const FetchFailure& f = fetched.error();
    // Only request failures get the step prefix, as in "loading SDK metadata: https_only"; other
    // kinds, such as an HTTP status or an exceeded budget, pass their text on unchanged.
    if (f.kind == FetchFailure::Kind::request) return std::unexpected(repo_fetch_failed_error(step_reason("loading SDK metadata", f.text)));
    return std::unexpected(repo_fetch_failed_error(f.text));
  }
  return std::move(fetched->body);
}

std::expected<void, VpmError> prepare_official_sdk_source(const VpmBackend& backend, const std::string& listing_url) {
  const fs::path cache = official_cache_path(backend.home.path());
  if (cache_usable(backend.home, cache)) return {};

  auto bytes = fetch_official_listing(*backend.http, listing_url);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = support::json::parse(*bytes);
  if (!doc) return std::unexpected(repo_fetch_failed_error(doc.error().message));
  auto listing = parse_repo_listing(std::move(*doc));
  if (!listing) return std::unexpected(repo_fetch_failed_error(listing.error()));
  if (!official_listing_usable(*listing)) {
    return std::unexpected(repo_fetch_failed_error("official SDK feed identity/package set does not match"));
  }

  // The cache text is built from the parsed document, so white space around the fetched JSON
  // doesn't reach the disk.
  const std::string text = repo_cache_document_text(repo_cache_document_value(listing->doc, {}, std::nullopt));
  const auto system_text = [](const support::BeneathError& e) { return std::string(std::strerror(e.error_number)); };
  auto folder = backend.home.folder_of(cache);
  if (!folder) return std::unexpected(repo_fetch_failed_error(system_text(folder.error())));
  if (auto w = folder->write_file(cache.filename().string(), text); !w) {
    return std::unexpected(repo_fetch_failed_error(system_text(w.error())));
  }

  Value source = Value::object();
  source["schemaVersion"] = "0.1";
  source["fetchedFrom"] = listing_url;
  source["repositoryId"] = std::string(kOfficialRepoId);
  const fs::path record = backend.home.path() / "qor-sdk-source.json";
  auto home = backend.home.folder_of(record);
  if (!home) return std::unexpected(repo_fetch_failed_error(system_text(home.error())));
  if (auto w = home->write_file(record.filename().string(), support::json::write_compact(source)); !w) {
    return std::unexpected(repo_fetch_failed_error(system_text(w.error())));
  }
  return {};
}

std::optional<UnityYearRelease> parse_unity_year_release(std::string_view text) {
  auto number = [&text]() -> std::optional<std::uint32_t> {
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
      // Testing after each digit keeps n at or below 4294967295 before the next multiplication, so
      // the 64-bit sum can't wrap.
      if (n > UINT32_MAX) return std::nullopt;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return static_cast<std::uint32_t>(n);
  };
  const auto year = number();
  if (!year) return std::nullopt;
  UnityYearRelease out{*year, 0};
  if (text.starts_with(".")) {
    text.remove_prefix(1);
    // A missing or overlong release keeps the 0 set above: "2021" and "2021.x" both give 2021, 0.
    if (const auto release = number()) out.release = *release;
  }
  return out;
}

bool sdk_package_unity_compatible(const PackageVersionManifest& manifest, const UnityYearRelease& project) {
  const auto& v = manifest.version;
  const std::string& id = manifest.package_id;
  if (id == "com.vrchat.base" || id == "com.vrchat.worlds" || id == kAvatarsPackageId) {
    // This test precedes the manifest's field, so 3.4.2 suits 2019 projects only, whatever its
    // manifest declares.
    if (v.major == 3 && v.minor < 5) return project.year == 2019;
    // These packages need an exact match: 2022.3 rejects 2023.1, which the general rule below
    // would accept.
    if (manifest.unity) return project.year == manifest.unity->year && project.release == manifest.unity->release;
    return true;
  }
  if (id == "com.vrchat.core.vpm-resolver" && v.major == 0 && v.minor == 1 && v.patch < 27) {
    return project.year == 2019;
  }
  if (!manifest.unity) return true;
  // The release counts only within the same year, so 2022.1 satisfies a minimum of 2021.3.
  if (project.year != manifest.unity->year) return project.year > manifest.unity->year;
  return project.release >= manifest.unity->release;
}

}  // namespace qor::pm::vpm

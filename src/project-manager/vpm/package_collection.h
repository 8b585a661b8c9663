#pragma once
// The package collection: every repository listing the settings subscribe
// (the official and curated listings unless the settings hide them, then
// the user repositories in settings order) with their packages in listing
// order, and the packages of the local package folders.
//
// Two ways to load it:
//   with refresh  every source with an address is fetched, all at once,
//                 with If-None-Match from its cache document; a 200
//                 rewrites the cache file, a 304 uses it. Any failed fetch
//                 (one still unanswered at the deadline included) fails
//                 the load with a text naming the address. A source without an
//                 address (a local repo.json), or whose manifest lies outside
//                 the home folder's Repos/, is read as it stands and left
//                 out when it is unusable.
//   from cache    every source from its cache document; a source without a
//                 usable document is left out. The load fails only when
//                 there are sources and none is usable.
//
// The switches that hide the two service listings are the settings members
// "hideOfficialRepo" and "hideCuratedRepo" (booleans; absent or null: shown).
// A version manifest is yanked when its "yanked" member is true or a
// non-empty text.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "project-manager/vpm/official_sdk_source.h"
#include "project-manager/vpm/package_origins.h"
#include "project-manager/vpm/repo_fetch.h"
#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm/vpm_settings.h"
#include "support/fs/root_sources.h"
#include "support/json/json.h"
#include "support/semver.h"

namespace qor::pm::vpm {

// One version of a package, as its manifest describes it.
struct PackageVersion {
  std::string package_id;  // the manifest's "name" (the listing key when it has none)
  std::string version_text;
  support::semver::Version version;
  bool yanked = false;
  std::optional<UnityYearRelease> unity;  // the manifest's "unity"
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  support::json::Value manifest;  // the whole manifest object
};

// One package of a listing: its versions in listing order (versions whose
// text is not a version are left out).
struct ListedPackage {
  std::string name;
  std::vector<PackageVersion> versions;
};

// The packages of one listing, read once and then only read: a listing
// whose file is unchanged is shared by every collection that loads it.
// `by_id` holds every version by its package id, in package then version
// order; its keys and pointers point into `packages`, so the whole is
// neither copied nor moved.
struct ListedPackages {
  std::vector<ListedPackage> packages;
  std::unordered_map<std::string_view, std::vector<const PackageVersion*>> by_id;

  explicit ListedPackages(std::vector<ListedPackage> listed);
  ListedPackages(const ListedPackages&) = delete;
  ListedPackages& operator=(const ListedPackages&) = delete;
};

// The packages of a listing object (its "packages" member; none when that
// is not an object), taking the version manifests out of it.
std::shared_ptr<const ListedPackages> listed_packages(support::json::Value& listing_doc);

struct RepoSource {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> url;  // the address it is fetched from; none for a local repository
  std::shared_ptr<const ListedPackages> listed;  // never null

  const std::vector<ListedPackage>& packages() const { return listed->packages; }
};

struct LocalPackage {
  std::string stored;  // the userPackageFolders entry, as the settings store it
  // A folder of the user's (in a home of the user's): the settings' entry,
  // read by its path as the user laid it out. None for a folder of ours.
  std::optional<support::SettingsText> users_folder;
  // A folder of ours (in a home of ours): reopened as it was first opened.
  std::shared_ptr<const OurPackageFolder> ours;
  PackageVersion package;
  // The folder of ours open: as the operation that registered it holds it
  // (HeldPackageFolders), while it does, or as a load for an operation that
  // starts from some package ids reopened it; else null.
  std::shared_ptr<const support::BeneathDir> tree;
};

struct PackageCollection {
  std::vector<RepoSource> repos;     // loaded sources in collection order
  std::vector<LocalPackage> locals;  // local package folders with a valid package.json, in settings order
};

// <package service>/official?download and /curated?download of this build.
std::string official_repo_address();
std::string curated_repo_address();

// Whether the settings hide the official or the curated listing.
bool official_repo_hidden(const VpmSettings& settings);
bool curated_repo_hidden(const VpmSettings& settings);

// Loads every source, fetching the remote ones (see above) by `deadline`
// when given, else each within the listing limit. Returns by the deadline
// (plus the time to parse what came). The error text names the failing
// address. Local package folders: in a home of the user's each listed path
// is read as the user laid it out; in a home of ours each listed path is a
// folder of ours, read through the folder `held` keeps under it while an
// operation holds it, else reopened as its origin record says and offered
// only while it is the folder registered, with the id and version it was
// registered with (a path no record knows, the older of two folders
// registered with one id and version, a folder that cannot be reopened so,
// such as one with a link below its root, or a root or folder replaced
// since, is left out). Manifests `held` read before from an unchanged
// package.json are taken as read. With `reach` (the package ids an
// operation starts from), only the records of those ids and of the
// dependencies of the versions offered under them, transitively, are read,
// and only their folders opened; each folder of ours offered then stays
// open in its LocalPackage (`tree`).
std::expected<PackageCollection, std::string> load_package_collection_with_refresh(
    const VpmSettings& settings, const VpmHome& home, const VpmHttp& http,
    std::optional<support::transfer::Clock::time_point> deadline = {}, const HeldPackageFolders* held = nullptr,
    const std::vector<std::string>* reach = nullptr);

// Loads every source from its cache document (see above); local packages as
// load_package_collection_with_refresh reads them.
std::expected<PackageCollection, std::string> load_package_collection_from_cache(const VpmSettings& settings,
                                                                                 const VpmHome& home,
                                                                                 const HeldPackageFolders* held = nullptr,
                                                                                 const std::vector<std::string>* reach = nullptr);

// Every repository version with `id` in collection order, and every local
// package with it. The pointers live as long as the collection.
struct FoundPackage {
  std::vector<const PackageVersion*> versions;
  std::vector<const LocalPackage*> locals;
};
FoundPackage find_package(const PackageCollection& collection, std::string_view id);

// `found`'s repository versions followed by its local packages: every
// version the collection offers for one id.
std::vector<const PackageVersion*> offered_versions(const FoundPackage& found);

// The newest admitted version among `versions`: the highest by precedence
// (the first of equals) that is not yanked, a pre-release only when
// `prerelease` admits it, and, when `unity` is given, whose manifest's
// "unity" is not newer than its year and release. Null when none.
const PackageVersion* newest_version(const std::vector<const PackageVersion*>& versions,
                                     const std::optional<UnityYearRelease>& unity, bool prerelease);

// Reads one version manifest object; none when it has no valid version.
std::optional<PackageVersion> package_version_from_manifest(support::json::Value manifest, std::string_view key_name,
                                                            std::string_view key_version);

// What a listing operation starts from: the effective settings, the
// collection (with refresh bounded by the query-refresh limit, else from the
// cache) and whether the cache had to serve. Errors: qor.vpm.backend_unavailable for "loading VPM settings",
// "reading the QOR repository state file" and "loading package cache".
struct ListingInputs {
  VpmSettings settings;
  PackageCollection collection;
  bool cache_sourced = false;
};
std::expected<ListingInputs, VpmError> load_listing_inputs(const VpmBackend& backend);

}  // namespace qor::pm::vpm

#pragma once
// The official SDK source: makes sure a VPM home folder holds a usable cache
// of the official package listing (`Repos/vrc-official.json`), fetching the
// listing when it does not, and records where it came from in
// `qor-sdk-source.json`. Also the Unity-compatibility rule for versions of the
// SDK packages, which package catalogs apply to every version they list.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "project-manager/vpm/vpm_backend.h"
#include "support/semver.h"

namespace qor::pm::vpm {

inline constexpr std::string_view kAvatarsPackageId = "com.vrchat.avatars";
inline constexpr std::size_t kOfficialListingBudget = 2097152;  // bytes of listing body

// The listing address of this build (an https address ending in
// /packages/index.json).
std::string official_listing_url();

// Leaves a usable official cache alone (no request, nothing written);
// otherwise fetches `listing_url`, checks it, replaces the cache through
// `Repos/vrc-official.pending` and writes `qor-sdk-source.json`. Every failure
// is qor.vpm.repo_fetch_failed and leaves the old cache in place. Runs on the
// calling thread.
std::expected<void, VpmError> prepare_official_sdk_source(const VpmBackend& backend,
                                                          const std::string& listing_url = official_listing_url());

// The listing's bytes under the listing time limit and the 2 MiB budget.
std::expected<std::string, VpmError> fetch_official_listing(const VpmHttp& http, const std::string& listing_url);

// A Unity version "YYYY.R[.rest]" as year and release; the `unity` field of a
// package manifest may leave the release out (it counts as 0).
struct UnityYearRelease {
  std::uint32_t year = 0;
  std::uint32_t release = 0;
};
// Reads the leading "YYYY" or "YYYY.R" of a Unity version text ("2022.3.22f1"
// gives 2022, 3); none when it does not start with a number.
std::optional<UnityYearRelease> parse_unity_year_release(std::string_view text);

// What the compatibility rule reads of one package version.
struct PackageVersionManifest {
  std::string package_id;
  support::semver::Version version;
  std::optional<UnityYearRelease> unity;  // the manifest's `unity` field
};

// Whether the package version suits a project on `project_unity`.
bool sdk_package_unity_compatible(const PackageVersionManifest& manifest, const UnityYearRelease& project_unity);

}  // namespace qor::pm::vpm

#pragma once
// The known-packages table: eleven outside VPM packages (shaders, avatar
// tools, the SDK) that bought avatar assets depend on, with what tells that
// a material or a legacy copy in a source belongs to one. The table is an
// embedded data file (data/known-packages.json), read once.
//
// The functions read only the cached repository listings (a cache document
// or a bare listing under `<vpm folder>/Repos/`, named by the FNV-1a hash of
// the package's repository index URL) and their arguments; none fails:
// anything missing or unreadable gives nothing or an empty contribution.
// Every function may run on any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/build_evidence.h"
#include "project-manager/vpm/vpm_files.h"
#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::host {

// How a package is looked for and guided.
enum class KnownPackageDetection : std::uint8_t {
  scanned,       // found in materials and sources, import decisions, guided when missing in the needed version
  not_scanned,   // no decision, no legacy candidate; always guided once materials need it
  sdk_provided,  // arrives with the SDK: no decision, no candidate, never guided
};

// The shader GUIDs that identify one release line of a package.
struct VersionGuidSet {
  std::string version;
  std::vector<std::string> guids;
  bool operator==(const VersionGuidSet&) const = default;
};

struct KnownPackage {
  std::string id;                    // VPM package id
  std::string display_name;
  std::string repository_index_url;  // also the key of the cached listing
  std::string homepage_url;          // quoted in guide diagnostics
  std::string licence;
  std::string licence_url;
  std::string reviewed_on;           // YYYY-MM-DD
  std::vector<std::string> marker_keywords;
  std::vector<std::string> asset_guids;             // 32 lowercase hex digits each
  std::vector<VersionGuidSet> version_guid_sets;    // in table order
  std::vector<std::string> legacy_folders;          // "\" separated as written
  std::vector<std::string> legacy_files;
  KnownPackageDetection detection = KnownPackageDetection::scanned;
  bool guid_decision = true;  // false: presence alone decides an import
  bool operator==(const KnownPackage&) const = default;
};

// The table, 11 records addressed by position 0 to 10.
const std::vector<KnownPackage>& known_packages();
inline constexpr std::size_t KNOWN_PACKAGE_COUNT = 11;

// A material's known package: its table position and the shader GUID read
// from its first "m_Shader:" line, when one was.
struct MaterialAttribution {
  std::size_t position = 0;
  std::optional<std::string> guid;
  bool operator==(const MaterialAttribution&) const = default;
};

// The package a material file belongs to: the first record (in table order)
// with a marker keyword anywhere in the text, else the first whose asset
// GUIDs or version sets hold the material's shader GUID; else nothing.
std::optional<MaterialAttribution> known_package_for_material(std::span<const KnownPackage> table,
                                                              std::string_view material_bytes);

// The version of `guid` for `record`: that of the last version set holding it.
std::optional<std::string> known_package_guid_version(const KnownPackage& record, std::string_view guid);

// One "wyk.package.guide" warning per table position whose materials need a
// package the project lacks (in the needed version), in position order.
// `installed` maps a package id to its installed version text.
std::vector<orchestrator::Diagnostic> package_guide_diagnostics(std::span<const KnownPackage> table,
                                                                const std::vector<std::string>& materials,
                                                                const std::map<std::string, std::string>& installed);

// A package's legacy folders and files.
struct LegacyPaths {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  bool operator==(const LegacyPaths&) const = default;
};

// The cached listing of `repository_index_url` (the listing object itself,
// unwrapped from a cache document), or nothing.
std::optional<support::json::Value> read_repo_listing(const pm::vpm::VpmHome& vpm_folder,
                                                      std::string_view repository_index_url);

// The union over every listed version of `package_id` of its legacyFolders
// and legacyFiles (arrays of texts or objects whose member names are the
// paths), each sorted in byte order without duplicates; nothing when the
// listing is missing or the package has no `versions` object.
std::optional<LegacyPaths> read_repo_legacy_paths(const pm::vpm::VpmHome& vpm_folder,
                                                  std::string_view repository_index_url,
                                                  std::string_view package_id);

// Each path with "\" turned into "/", trailing "/" removed and ASCII letters
// lower-cased; paths that end up empty are dropped; order kept.
std::vector<std::string> normalise_legacy_paths(std::vector<std::string> paths);

// The record's normalised legacy paths, each list taken from `cached` when
// that list is given and not empty.
LegacyPaths known_package_legacy_paths(const KnownPackage& record, const std::optional<LegacyPaths>& cached);

// The first two dot-separated parts of a version ("3.10.2" -> "3.10",
// "9." -> "9."); nothing without a dot.
std::optional<std::string> release_line(std::string_view version);

// The greatest version key of the listing in `line` that has no "-", by
// numeric parts ("+" allowed before a number, a non-number counts 0, a
// prefix is smaller, a later equal key wins); nothing when none.
std::optional<std::string> latest_listed_version(const pm::vpm::VpmHome& vpm_folder,
                                                 std::string_view repository_index_url, std::string_view package_id,
                                                 std::string_view line);

// One package whose legacy copies a source import looks for: its table
// position and its normalised legacy paths.
struct LegacyScanCandidate {
  std::size_t position = 0;
  std::vector<std::string> legacy_folders;
  std::vector<std::string> legacy_files;
  bool operator==(const LegacyScanCandidate&) const = default;
};

// Every legacy-install candidate of `table`, in order, with the cached legacy
// paths of `vpm_folder` when one is given.
std::vector<LegacyScanCandidate> legacy_install_candidates(std::span<const KnownPackage> table,
                                                           const std::optional<pm::vpm::VpmHome>& vpm_folder);

// The position of the first candidate owning `path` (normalised): equal to
// one of its files or folders, or inside one of its folders.
std::optional<std::size_t> legacy_path_owner(std::span<const LegacyScanCandidate> candidates, std::string_view path);

// What the sources of one import show of a package's legacy copy.
struct LegacyEvidence {
  bool present = false;                  // some file lies under the package's legacy paths
  std::set<std::string> shader_guids;    // GUIDs of the .shader assets there
  bool unreadable = false;               // the metadata of such an asset could not be read
};

struct KnownPackageDecision {
  bool install = false;                // install from the repository; leave the legacy copy out
  std::optional<std::string> version;  // a version of the package's version sets
  bool legacy_copy_found = false;
  bool operator==(const KnownPackageDecision&) const = default;
};

// The import decision for the package at `position`.
KnownPackageDecision decide_known_package(std::span<const KnownPackage> table, std::size_t position,
                                          const std::set<std::string>& material_guids, const LegacyEvidence& legacy,
                                          const std::set<std::string>& seen_guids,
                                          const std::optional<std::string>& installed_version, bool pinned);

}  // namespace qor::host

template <>
struct qor::codec::Words<qor::host::KnownPackageDetection> {
  static constexpr std::string_view names[] = {"scanned", "not_scanned", "sdk_provided"};
};

template <>
struct qor::codec::Record<qor::host::VersionGuidSet> {
  using T = qor::host::VersionGuidSet;
  static constexpr std::string_view name = "VersionGuidSet";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("version", &T::version), required("guids", &T::guids));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::host::KnownPackage> {
  using T = qor::host::KnownPackage;
  static constexpr std::string_view name = "KnownPackage";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("id", &T::id), required("displayName", &T::display_name),
        required("repositoryIndexUrl", &T::repository_index_url), required("homepageUrl", &T::homepage_url),
        required("licence", &T::licence), required("licenceUrl", &T::licence_url),
        required("reviewedOn", &T::reviewed_on), required("markerKeywords", &T::marker_keywords),
        required("assetGuids", &T::asset_guids), required("versionGuidSets", &T::version_guid_sets),
        required("legacyFolders", &T::legacy_folders), required("legacyFiles", &T::legacy_files),
        required("detection", &T::detection), required("guidDecision", &T::guid_decision));
    return m;
  }
};

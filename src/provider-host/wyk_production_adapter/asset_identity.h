#pragma once
// Asset identity across the packages of one source import. A Unity package
// unpacks into one folder per asset, named by the asset's GUID, holding
// `pathname` (the asset's project path), `asset.meta` (its metadata) and,
// unless the asset is a folder, `asset` (its content). Unity knows every
// asset by that GUID, so an import refuses a GUID given to two paths,
// metadata that names another GUID, and two different files wanted at one
// path. Each accepted asset adds its files to the import's copy plan, its
// path to the list of its package, and, for a material of a known shader or
// tool package, evidence for that package's install decision.
//
// Only `asset.meta` texts and material files are read into memory (each
// through the bounded reader); other files are hashed, and only when two
// packages plan the same destination. Runs on the import's thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"
#include "orchestrator/task_contract.h"
#include "provider-host/wyk_production_adapter/known_packages.h"

namespace qor::host {

// What every asset check of one import adds to; owned by the import and
// discarded with it.
struct AssetImportState {
  // Destination (project-relative, "/") -> unpacked file copied there; walked
  // in ascending byte order of destinations.
  std::map<std::string, std::filesystem::path> copy_plan;
  // Asset GUID (the folder name as unpacked) -> the asset path that first
  // claimed it.
  std::map<std::string, std::string> seen_guids;
  // Known-package position -> shader GUIDs of the materials attributed to it;
  // the entry exists once one material is, even without a GUID.
  std::map<std::size_t, std::set<std::string>> material_evidence;
};

// Exactly 32 characters, each 0-9, a-f or A-F.
bool is_asset_guid(std::string_view text);

// The most bytes an `asset.meta`, `pathname` or material text may have when
// the import reads it (what the unpacker allows a metadata record).
inline constexpr std::size_t IMPORT_TEXT_LIMIT = std::size_t{64} << 20;

// The regular file `file`, a path below the open work project `project`,
// opened below it: no name on the way followed as a link, never blocking
// (a path outside the project is `link`).
std::expected<support::UntrustedFile, support::UntrustedReadError> open_below(const support::BeneathDir& project,
                                                                             const std::filesystem::path& file);

// SHA-256 (hex) of `file` (below `project`, as open_below opens it); the
// open's or the first failing read's text otherwise.
std::expected<std::string, std::string> sha256_below(const support::BeneathDir& project,
                                                     const std::filesystem::path& file);

// The whole of `file` (below `project`, as open_below opens it) as UTF-8
// text, at most IMPORT_TEXT_LIMIT bytes; the failure's text otherwise,
// "<path>: stream did not contain valid UTF-8" for bytes that are not.
std::expected<std::string, std::string> read_staged_text(const support::BeneathDir& project,
                                                         const std::filesystem::path& file);

// The values of the lines of a Unity metadata text that begin with "guid:"
// (lines split at line feeds, a trailing carriage return removed; the value
// is the rest of the line with white space trimmed), in order; views into
// `text`.
std::vector<std::string_view> metadata_guid_values(std::string_view text);

// Checks the unpacked asset in `asset_folder` (below the open work project
// `project`, every file of it read there without following a link) whose (safe, not reserved)
// path is `asset_path` against everything `state` holds, then plans its
// `asset` and `asset.meta` files, attributes a material (a path ending in
// ".mat", ASCII case ignored) through known_package_for_material over
// `table`, and appends the path to `package_paths` when the asset has
// content. Errors: source_invalid "Invalid Unity asset GUID." (folder name),
// "Read metadata for <path>: <cause>", "Asset has no Unity metadata: <path>",
// or a hashing or material read's text; asset_conflict "Unity metadata
// identity differs from its package GUID: <path>" (no, another, or a second
// "guid:" line), "GUID <guid> maps to both <earlier> and <path>.", or
// "Selected packages contain different files at <destination>. Choose
// compatible package versions.". A failure leaves what this call recorded
// before it.
std::expected<void, orchestrator::AppErrorV1> check_asset_identity(const support::BeneathDir& project,
                                                                   const std::filesystem::path& asset_folder,
                                                                   std::string_view asset_path,
                                                                   AssetImportState& state,
                                                                   std::vector<std::string>& package_paths,
                                                                   std::span<const KnownPackage> table = known_packages());

}  // namespace qor::host

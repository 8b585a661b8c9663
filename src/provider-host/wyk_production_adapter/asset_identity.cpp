/*
 * Accepts or refuses one unpacked asset at a time and records each accepted one in the state
 * shared by a whole import. The folder name supplies the GUID, and the metadata text and the GUIDs
 * claimed earlier must agree with it before a file is planned. Planning compares SHA-256 digests
 * only when a destination is already taken. Files are reached through the open project directory,
 * so a path outside it is refused. Results depend on earlier calls, so one import must pass the
 * same state to each check.
 */
#include "provider-host/wyk_production_adapter/asset_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::host {

namespace orch = orchestrator;
namespace fs = std::filesystem;

namespace {

// Explicit ranges keep the answer independent of the locale, and they are defined for negative
// char values, which std::isxdigit is not.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// False covers a path outside the project, a failed status call, a missing entry and anything that
// is not a regular file; callers cannot tell these apart.
bool is_regular_entry(const support::BeneathDir& project, const fs::path& file) {
  const auto relative = support::relative_below(project.path(), file);
  if (!relative) return false;
  const auto st = project.status(*relative);
  return st && *st && S_ISREG((*st)->st_mode);
}

// The metadata names exactly one GUID, on a line of its own beginning with
// "guid:", and it is the folder's (ASCII case ignored). A second such line
// fails whatever it holds, so metadata cannot name two identities.
bool metadata_names_guid(std::string_view text, std::string_view guid) {
  const auto values = metadata_guid_values(text);
  // Counting before comparing is what rejects a blank "guid:" line followed by the right one: that
  // gives two values, the first empty.
  return values.size() == 1 && support::equals_ignore_ascii_case(values[0], guid);
}

orch::AppErrorV1 different_files_error(std::string_view destination) {
  return host_wyk_production_error(
      "asset_conflict",
      "Selected packages contain different files at " + std::string(destination) + ". Choose compatible package versions.");
}

// Plans `file` at `destination`; one already planned there must have the
// same bytes.
std::expected<void, orch::AppErrorV1> plan_file(const support::BeneathDir& project, AssetImportState& state,
                                                const std::string& destination, const fs::path& file) {
  // A missing `asset` is not an error here, which lets a folder asset pass through with nothing
  // planned for its content.
  if (!is_regular_entry(project, file)) return {};
  const auto planned = state.copy_plan.find(destination);
  if (planned == state.copy_plan.end()) {
    state.copy_plan.emplace(destination, file);
    // The first file to claim a destination stays the one copied; later equal files are only
    // compared with it. Nothing is hashed on this path, so an asset without rivals costs no read
    // of its content.
    return {};
  }
  auto earlier = sha256_below(project, planned->second);
  if (!earlier) return std::unexpected(production_error_with_text("source_invalid", earlier.error()));
  auto later = sha256_below(project, file);
  if (!later) return std::unexpected(production_error_with_text("source_invalid", later.error()));
  if (*earlier != *later) return std::unexpected(different_files_error(destination));
  return {};
}

}  // namespace

std::vector<std::string_view> metadata_guid_values(std::string_view text) {
  std::vector<std::string_view> values;
  // For "a\nguid: x" the first pass takes "a" and moves start to 2, and the second finds no line
  // feed and takes the rest. The bound includes text.size(), where find and substr are still valid
  // and give one empty last line; start then becomes size + 1 and the loop ends.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The test runs on the untrimmed line, so an indented "guid:" does not count. A blank value is
    // still added, as an empty view, because callers rely on the number of lines.
    if (line.starts_with("guid:")) values.push_back(support::trim_white_space(line.substr(5)));
    start = end + 1;
  }
  return values;
}

bool is_asset_guid(std::string_view text) { return text.size() == 32 && std::ranges::all_of(text, is_hex_digit); }

std::expected<support::UntrustedFile, support::UntrustedReadError> open_below(const support::BeneathDir& project,
                                                                             const fs::path& file) {
  const auto relative = support::relative_below(project.path(), file);
  if (!relative) {
    // ELOOP and the link kind make a path outside the project look to callers like a refused link,
    // so one error branch handles both.
    return std::unexpected(support::UntrustedReadError{support::UntrustedReadError::Kind::link, ELOOP,
                                                       "open " + file.string() + ": not below " + project.path().string()});
  }
  return support::UntrustedFile::open_beneath(project, *relative);
}

std::expected<std::string, std::string> sha256_below(const support::BeneathDir& project, const fs::path& file) {
  auto open = open_below(project, file);
  if (!open) return std::unexpected(std::move(open.error().message));
  // Hashes through the descriptor just opened rather than opening the path again, so the bytes
  // come from the file that passed the open's checks.
  auto digest = support::file_digest_hex(open->fd(), file, support::DigestAlgorithm::sha256);
  if (!digest) return std::unexpected(std::move(digest.error().message));
  return std::move(*digest);
}

std::expected<std::string, std::string> read_staged_text(const support::BeneathDir& project, const fs::path& file) {
  auto open = open_below(project, file);
  if (!open) return std::unexpected(std::move(open.error().message));
  auto text = open->read_all(IMPORT_TEXT_LIMIT);
  if (!text) return std::unexpected(std::move(text.error().message));
  if (!support::is_valid_utf8(*text)) return std::unexpected(file.string() + ": stream did not contain valid UTF-8");
  return std::move(*text);
}

// The order matters: folder name, metadata and GUID claim are settled before anything enters the
// copy plan, so a refusal there leaves the plan untouched. Later failures can leave a GUID claim
// or planned file behind, so the state should not be used for copying after an error.
std::expected<void, orch::AppErrorV1> check_asset_identity(const support::BeneathDir& project,
                                                           const fs::path& asset_folder, std::string_view asset_path,
                                                           AssetImportState& state,
                                                           std::vector<std::string>& package_paths,
                                                           std::span<const KnownPackage> table) {
  const std::string guid = support::to_utf8_lossy(asset_folder.filename().string());
  if (!is_asset_guid(guid)) return std::unexpected(host_wyk_production_error_text("source_invalid", "Invalid Unity asset GUID."));

  const fs::path meta = asset_folder / "asset.meta";
  auto meta_text = read_staged_text(project, meta);
  if (!meta_text) {
    return std::unexpected(host_wyk_production_error(
        "source_invalid", "Read metadata for " + std::string(asset_path) + ": " + meta_text.error()));
  }
  if (!metadata_names_guid(*meta_text, guid)) {
    return std::unexpected(host_wyk_production_error(
        "asset_conflict", "Unity metadata identity differs from its package GUID: " + std::string(asset_path)));
  }

  // The same asset offered by two packages is one asset; one GUID at two
  // paths would make Unity keep only one of them.
  const auto [seen, fresh] = state.seen_guids.emplace(guid, std::string(asset_path));
  if (!fresh && seen->second != asset_path) {
    return std::unexpected(host_wyk_production_error(
        "asset_conflict", "GUID " + guid + " maps to both " + seen->second + " and " + std::string(asset_path) + "."));
  }

  const fs::path content = asset_folder / "asset";
  // Content is planned before metadata, so when both differ from an earlier package the error
  // names the asset path and not its ".meta" file.
  if (auto planned = plan_file(project, state, std::string(asset_path), content); !planned) return planned;
  if (auto planned = plan_file(project, state, std::string(asset_path) + ".meta", meta); !planned) return planned;
  if (!is_regular_entry(project, meta)) {
    return std::unexpected(
        host_wyk_production_error("source_invalid", "Asset has no Unity metadata: " + std::string(asset_path)));
  }
  if (!is_regular_entry(project, content)) return {};  // a folder asset: only its metadata is planned

  // Lowercasing works on a copy used for the test alone; the path recorded below keeps its
  // spelling, as in "Body.MAT".
  if (support::to_ascii_lowercase(asset_path).ends_with(".mat")) {
    auto opened = open_below(project, content);
    auto material = opened ? opened->read_all(IMPORT_TEXT_LIMIT) : std::unexpected(std::move(opened.error()));
    if (!material) return std::unexpected(production_error_with_text("source_invalid", material.error().message));
    if (auto owner = known_package_for_material(table, *material)) {
      // operator[] creates the entry even when the material names no shader GUID. That empty set
      // is itself the evidence, so the lookup must stay outside the condition below.
      auto& guids = state.material_evidence[owner->position];
      if (owner->guid) guids.insert(std::move(*owner->guid));
    }
  }
  // Reached only after each check has passed, so a refused material or a folder asset never
  // appears in the package's list.
  package_paths.emplace_back(asset_path);
  return {};
}

}  // namespace qor::host

/*
 * Attributes material files to records of an embedded package table, then turns that evidence into
 * user guidance or a decision per package. A material is matched by marker keyword or by the GUID
 * on its shader line, and the version sets in a record translate such a GUID into a version. Paths
 * of older installs come from the cached repository listing when it has some, otherwise from the
 * record, and are put into one spelling before files are compared with them. Results refer to
 * packages by their position in the table, so callers must pass the same table throughout.
 */
#include "provider-host/wyk_production_adapter/known_packages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "embedded/known_packages_json.h"
#include "project-manager/vpm/repo_cache.h"
#include "provider-host/routes/common/param_readers.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::host {

namespace {

struct KnownPackagesFile {
  std::vector<KnownPackage> packages;
};

}  // namespace
}  // namespace qor::host

// Specialised at global scope because a specialisation must sit in a namespace enclosing the
// primary template; qor::host is closed above and reopened below for that reason.
template <>
struct qor::codec::Record<qor::host::KnownPackagesFile> {
  using T = qor::host::KnownPackagesFile;
  static constexpr std::string_view name = "KnownPackagesFile";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("packages", &T::packages));
    return m;
  }
};

namespace qor::host {

namespace {

using support::json::Value;

// The largest cached listing read (the official listing is a few MiB).
constexpr std::size_t kListingLimit = 64u << 20;

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

bool in_any_version_set(const KnownPackage& record, std::string_view guid) {
  return std::ranges::any_of(record.version_guid_sets, [&](const auto& set) { return contains(set.guids, guid); });
}

// Maps each GUID to a version and drops the GUIDs that no set lists, so the result can be empty
// even when the input is not. Two GUIDs of the same version give one entry.
std::set<std::string> version_set(const KnownPackage& record, const std::set<std::string>& guids) {
  std::set<std::string> versions;
  for (const std::string& guid : guids)
    if (auto version = known_package_guid_version(record, guid)) versions.insert(std::move(*version));
  return versions;
}

// True when `versions` holds nothing but `only`.
bool holds_only(const std::set<std::string>& versions, const std::string& only) {
  return std::ranges::all_of(versions, [&](const std::string& v) { return v == only; });
}

// Yields a lowercase GUID of exactly 32 hex digits, or nothing. From "m_Shader: {fileID: 1, guid:
// ABCD..., type: 3}" it takes the text between "guid:" and the next comma, trims it and lowercases
// it, so that it can equal table entries by plain string comparison.
std::optional<std::string> shader_guid_of_line(std::string_view line) {
  const std::size_t at = line.find("guid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + 5);
  // When neither delimiter occurs, both finds give npos and substr keeps the whole remainder.
  value = value.substr(0, std::min(value.find('}'), value.find(',')));
  const std::string guid = support::to_ascii_lowercase(support::trim_white_space(value));
  const bool hex = std::ranges::all_of(guid, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (guid.size() != 32 || !hex) return std::nullopt;
  return guid;
}

// The shader GUID of the first "m_Shader:" line, when it holds one.
std::optional<std::string> material_shader_guid(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Files with CRLF endings leave a carriage return here, since the split is on the line feed
    // only.
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    // The search ends at the first such line even if it has no usable GUID; later lines are not
    // tried.
    if (support::trim_white_space_start(line).starts_with("m_Shader:")) return shader_guid_of_line(line);
  }
  return std::nullopt;
}

// packages / <id> / versions of the cached listing, when it is an object.
std::optional<Value> cached_versions(const pm::vpm::VpmHome& vpm_folder, std::string_view repository_index_url,
                                     std::string_view package_id) {
  auto listing = read_repo_listing(vpm_folder, repository_index_url);
  if (!listing) return std::nullopt;
  const auto packages = listing->find("packages");
  if (packages == listing->end() || !packages->is_object()) return std::nullopt;
  const auto package = packages->find(std::string(package_id));
  if (package == packages->end() || !package->is_object()) return std::nullopt;
  const auto versions = package->find("versions");
  if (versions == package->end() || !versions->is_object()) return std::nullopt;
  // The listing is a local that dies on return, so its versions object can be moved out rather
  // than copied.
  return std::move(*versions);
}

// Accepts both shapes a manifest may use: an array, whose string elements are the paths, or an
// object, whose keys are the paths and whose values are ignored. A missing key or another type
// adds nothing.
void add_listed_paths(std::set<std::string>& out, const Value& manifest, const char* key) {
  if (!manifest.is_object()) return;
  const auto member = manifest.find(key);
  if (member == manifest.end()) return;
  if (member->is_array()) {
    for (const Value& element : *member)
      if (element.is_string()) out.insert(element.get<std::string>());
  } else if (member->is_object()) {
    for (const auto& [name, unused] : member->items()) out.insert(name);
  }
}

// Splits at dots so that versions compare by number and not by text: "9.3.10" gives {9, 3, 10},
// which sorts after {9, 3, 9}. A part that is empty, not all digits or too large becomes 0, and an
// empty input gives {0}.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t end = version.find('.', start);
    if (end == std::string_view::npos) end = version.size();
    std::string_view part = version.substr(start, end - start);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t value = 0;
    bool number = !part.empty();
    for (char c : part) {
      // The bound is tested before multiplying, so value * 10 + 9 still fits in 64 bits.
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        number = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    numbers.push_back(number ? value : 0);
    if (end == version.size()) break;
    start = end + 1;
  }
  return numbers;
}

}  // namespace

// Decoded once, on first use, and kept for the life of the program, so references and spans into
// it stay valid. A table that fails to decode or has the wrong record count ends the process,
// because it is built into the binary and no caller could recover.
const std::vector<KnownPackage>& known_packages() {
  static const std::vector<KnownPackage> table = [] {
    auto file = codec::decode_text<KnownPackagesFile>(embedded::known_packages_json());
    if (!file || file->packages.size() != KNOWN_PACKAGE_COUNT) {
      std::fprintf(stderr, "embedded known-packages table unreadable: %s\n",
                   file ? "wrong number of records" : file.error().message.c_str());
      std::abort();
    }
    return std::move(file->packages);
  }();
  return table;
}

// The loop does not stop at a hit, so a GUID listed in several sets gets the version of the last
// one; the order of the sets in the record matters.
std::optional<std::string> known_package_guid_version(const KnownPackage& record, std::string_view guid) {
  std::optional<std::string> version;
  for (const VersionGuidSet& set : record.version_guid_sets)
    if (contains(set.guids, guid)) version = set.version;
  return version;
}

// Returns the table position and, when the shader line holds one, the GUID. A keyword match can
// therefore come back without a GUID, and callers must check for that.
std::optional<MaterialAttribution> known_package_for_material(std::span<const KnownPackage> table,
                                                              std::string_view material_bytes) {
  const std::string text = support::to_utf8_lossy(material_bytes);
  std::optional<std::string> guid = material_shader_guid(text);
  // Keywords are tried over the entire table before any GUID, so a keyword of a late record beats
  // a GUID match of an early one. Within each pass the first record in table order wins.
  for (std::size_t at = 0; at < table.size(); ++at)
    for (const std::string& keyword : table[at].marker_keywords)
      if (text.find(keyword) != std::string::npos) return MaterialAttribution{at, std::move(guid)};
  if (!guid) return std::nullopt;
  for (std::size_t at = 0; at < table.size(); ++at)
    if (contains(table[at].asset_guids, *guid) || in_any_version_set(table[at], *guid))
      return MaterialAttribution{at, std::move(guid)};
  return std::nullopt;
}

std::vector<orchestrator::Diagnostic> package_guide_diagnostics(std::span<const KnownPackage> table,
                                                                const std::vector<std::string>& materials,
                                                                const std::map<std::string, std::string>& installed) {
  // Both vectors run parallel to the table and are indexed by the attribution's position.
  std::vector<std::size_t> counts(table.size(), 0);
  std::vector<std::set<std::string>> needed(table.size());
  for (const std::string& material : materials) {
    const auto found = known_package_for_material(table, material);
    if (!found) continue;
    ++counts[found->position];
    if (found->guid)
      if (auto version = known_package_guid_version(table[found->position], *found->guid))
        needed[found->position].insert(std::move(*version));
  }
  std::vector<orchestrator::Diagnostic> out;
  for (std::size_t at = 0; at < table.size(); ++at) {
    if (counts[at] == 0) continue;
    const KnownPackage& record = table[at];
    if (record.detection == KnownPackageDetection::sdk_provided) continue;
    // Only scanned packages can be silenced by being installed; the remaining kinds get the guide
    // whenever a material needs them.
    if (record.detection == KnownPackageDetection::scanned) {
      if (const auto it = installed.find(record.id); it != installed.end()) {
        // Without version sets there is nothing to compare, so any installed version is enough.
        if (record.version_guid_sets.empty()) continue;
        const auto line = release_line(it->second);
        const auto entry = std::ranges::find_if(record.version_guid_sets,
                                                [&](const VersionGuidSet& set) { return line && set.version == *line; });
        // The guide is dropped only if the materials point to exactly one version and it is the
        // installed release line. With "9.3.64" installed, needing {"9.3"} is silent, while
        // {"8.1", "9.3"} or an empty set still warns. The size test also guards the dereference of
        // begin().
        if (entry != record.version_guid_sets.end() && needed[at].size() == 1 &&
            *needed[at].begin() == entry->version)
          continue;
      }
    }
    const std::size_t count = counts[at];
    std::string message = std::to_string(count) + " material" + (count == 1 ? "" : "s") + " need" +
                          (count == 1 ? "s" : "") + " " + record.display_name;
    const std::vector<std::string> versions(needed[at].begin(), needed[at].end());
    // Joins the versions as " 7.3, 8.0 and 8.1"; a single version takes only the leading space,
    // and no version leaves the name alone. The set orders them as text, so "10.0" comes before
    // "9.3".
    for (std::size_t i = 0; i < versions.size(); ++i)
      message += (i == 0 ? " " : i + 1 == versions.size() ? " and " : ", ") + versions[i];
    message += "; get it from " + record.homepage_url + ".";
    out.push_back({"wyk.package.guide", orchestrator::DiagnosticSeverity::warning, std::move(message)});
  }
  return out;
}

std::optional<Value> read_repo_listing(const pm::vpm::VpmHome& vpm_folder, std::string_view repository_index_url) {
  const auto text = vpm_folder.read_file(pm::vpm::repo_cache_path(vpm_folder.path(), repository_index_url), kListingLimit);
  if (!text) return std::nullopt;
  auto document = pm::vpm::read_repo_cache_document(*text);
  if (!document) return std::nullopt;
  return std::move(document->repo.doc);
}

// Merges the paths of every listed version, since an old install may come from any of them. The
// sets remove duplicates and make the order stable. A listing without such paths gives empty
// lists, whereas nothing is returned when the package has no versions object.
std::optional<LegacyPaths> read_repo_legacy_paths(const pm::vpm::VpmHome& vpm_folder,
                                                  std::string_view repository_index_url,
                                                  std::string_view package_id) {
  const auto versions = cached_versions(vpm_folder, repository_index_url, package_id);
  if (!versions) return std::nullopt;
  std::set<std::string> folders;
  std::set<std::string> files;
  for (const auto& [version, manifest] : versions->items()) {
    add_listed_paths(folders, manifest, "legacyFolders");
    add_listed_paths(files, manifest, "legacyFiles");
  }
  return LegacyPaths{{folders.begin(), folders.end()}, {files.begin(), files.end()}};
}

// Brings paths to the spelling that comparisons rely on: "Assets\Foo\" becomes "assets/foo".
// Entries made only of slashes are dropped, as an empty folder has no meaning as a prefix. Order
// and duplicates are kept.
std::vector<std::string> normalise_legacy_paths(std::vector<std::string> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::string& path : paths) {
    std::ranges::replace(path, '\\', '/');
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) out.push_back(support::to_ascii_lowercase(path));
  }
  return out;
}

LegacyPaths known_package_legacy_paths(const KnownPackage& record, const std::optional<LegacyPaths>& cached) {
  // Folders and files fall back separately: a cached listing with folders but no files supplies
  // the folders, and the record supplies the files. The two sources are never merged.
  const bool cached_folders = cached && !cached->folders.empty();
  const bool cached_files = cached && !cached->files.empty();
  return {normalise_legacy_paths(cached_folders ? cached->folders : record.legacy_folders),
          normalise_legacy_paths(cached_files ? cached->files : record.legacy_files)};
}

// Keeps the first two parts: "9.3.64" gives "9.3", and "9.3" stays whole because substr accepts
// npos as a length. A version without a dot has no release line.
std::optional<std::string> release_line(std::string_view version) {
  const std::size_t first = version.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

std::optional<std::string> latest_listed_version(const pm::vpm::VpmHome& vpm_folder,
                                                 std::string_view repository_index_url, std::string_view package_id,
                                                 std::string_view line) {
  const auto versions = cached_versions(vpm_folder, repository_index_url, package_id);
  if (!versions) return std::nullopt;
  std::optional<std::string> kept;
  std::vector<std::uint64_t> kept_numbers;
  for (const auto& [name, unused] : versions->items()) {
    // A hyphen marks a prerelease such as "9.3.0-beta.1", which is not offered as the latest.
    if (name.find('-') != std::string::npos) continue;
    const auto name_line = release_line(name);
    if (!name_line || *name_line != line) continue;
    std::vector<std::uint64_t> numbers = version_numbers(name);
    // Replaces the kept entry unless the new one is smaller, so among numerically equal names the
    // later one visited wins.
    if (!kept || !std::ranges::lexicographical_compare(numbers, kept_numbers)) {
      kept = name;
      kept_numbers = std::move(numbers);
    }
  }
  return kept;
}

std::vector<LegacyScanCandidate> legacy_install_candidates(std::span<const KnownPackage> table,
                                                           const std::optional<pm::vpm::VpmHome>& vpm_folder) {
  std::vector<LegacyScanCandidate> out;
  std::size_t position = 0;
  const std::optional<std::string> folder =
      vpm_folder ? std::optional<std::string>(vpm_folder->path().string()) : std::nullopt;
  // The reader is asked only when a folder is given, and reads below it.
  const RepoLegacyPathsReader reader = [&vpm_folder](const std::string&, const std::string& url, const std::string& id) {
    return read_repo_legacy_paths(*vpm_folder, url, id);
  };
  while (auto candidate = next_legacy_scan_candidate(table, position, folder, reader))
    out.push_back(std::move(*candidate));
  return out;
}

// Compares exactly, so the path must already have the spelling of the candidates' lists. The first
// candidate that claims it wins, through a file entry or a folder.
std::optional<std::size_t> legacy_path_owner(std::span<const LegacyScanCandidate> candidates, std::string_view path) {
  for (const LegacyScanCandidate& candidate : candidates) {
    if (contains(candidate.legacy_files, path)) return candidate.position;
    for (const std::string& folder : candidate.legacy_folders)
      if (path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/'))
        return candidate.position;
  }
  return std::nullopt;
}

// Gives a positive decision only when the evidence agrees; an empty result means no action. The
// position must lie within the table, as it is not checked. The version is filled in only for
// records with version sets.
KnownPackageDecision decide_known_package(std::span<const KnownPackage> table, std::size_t position,
                                          const std::set<std::string>& material_guids, const LegacyEvidence& legacy,
                                          const std::set<std::string>& seen_guids,
                                          const std::optional<std::string>& installed_version, bool pinned) {
  const KnownPackage& record = table[position];
  const bool installed = installed_version.has_value();
  if (record.detection != KnownPackageDetection::scanned) return {};
  // Such records need no GUID agreement: any material or old install suffices unless the package
  // is installed or pinned. The old install is reported even when the decision is negative.
  if (!record.guid_decision)
    return {!pinned && !installed && (!material_guids.empty() || legacy.present), std::nullopt, legacy.present};
  if (installed || pinned) return {};
  // The non-empty test is needed because all_of is true for an empty set, which would otherwise
  // count as proof that every shader is known.
  const bool shaders_usable = legacy.present && !legacy.unreadable && !legacy.shader_guids.empty();
  if (record.version_guid_sets.empty()) {
    if (!legacy.present) return {!material_guids.empty(), std::nullopt, false};
    const bool all_known = std::ranges::all_of(legacy.shader_guids, [&](const std::string& guid) {
      return contains(record.asset_guids, guid) || in_any_version_set(record, guid);
    });
    // One unknown shader in the old install blocks the decision, since it may be a user's own or
    // come from something else.
    if (shaders_usable && all_known) return {true, std::nullopt, true};
    return {};
  }
  if (!legacy.present) {
    const std::set<std::string> versions = version_set(record, material_guids);
    // The materials must name exactly one version and the other seen GUIDs may not name a
    // different one. If materials give {"9.3"} and seen GUIDs give {"8.1", "9.3"}, nothing is
    // decided.
    if (versions.size() == 1 && holds_only(version_set(record, seen_guids), *versions.begin()))
      return {true, *versions.begin(), false};
    return {};
  }
  // Stricter than the case without version sets: a GUID found only in asset_guids does not count
  // here, because it tells no version.
  const bool all_versioned = std::ranges::all_of(
      legacy.shader_guids, [&](const std::string& guid) { return in_any_version_set(record, guid); });
  if (!shaders_usable || !all_versioned) return {};
  const std::set<std::string> versions = version_set(record, legacy.shader_guids);
  if (versions.size() != 1) return {};
  const std::string& only = *versions.begin();
  // The old install fixes the version; materials and seen GUIDs can only veto it. Here they may
  // name no version at all, as holds_only accepts an empty set.
  if (!holds_only(version_set(record, material_guids), only) || !holds_only(version_set(record, seen_guids), only))
    return {};
  return {true, only, true};
}

}  // namespace qor::host

/*
 * Finds Steam's install folder and its library folders, and reads Steam's text files with a size
 * limit and a UTF-8 check. find_steam_libraries takes the folder from the registry or the
 * defaults, starts with that folder's own library and adds the ones listed in libraryfolders.vdf.
 * Paths are compared by their components, so two spellings of one folder give one entry, and the
 * order of discovery is kept.
 */
#include "orchestrator/environment/steam_libraries.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "support/text.h"
#include "support/utf8.h"
#include "orchestrator/environment/foreign_paths.h"
#include "support/fs/foreign_files.h"

namespace qor::orchestrator {

namespace {

bool is_directory(const std::string& path) { return foreign_is_folder(path); }

// Both separators count on every platform, so a path written with backslashes compares equal to
// the same path written with slashes.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a path, with a leading root marker kept apart so that
// "/a" and "a" differ, and a drive letter folded to upper case.
std::vector<std::string> library_path_components(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && is_separator(path.front())) parts.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    const std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    if (i > start) parts.emplace_back(path.substr(start, i - start));
  }
  // Skips the root marker, so that the drive test looks at the first real component.
  const std::size_t first = parts.empty() || parts.front() != "/" ? 0 : 1;
  if (parts.size() > first) {
    auto& head = parts[first];
    // Clearing bit 0x20 turns 'c' (0x63) into 'C' (0x43). Only the drive letter is folded:
    // "c:\Games" equals "C:/Games/" but not "C:/games".
    if (head.size() == 2 && head[1] == ':' && ((head[0] >= 'a' && head[0] <= 'z') || (head[0] >= 'A' && head[0] <= 'Z')))
      head[0] = static_cast<char>(head[0] & ~0x20);
  }
  return parts;
}

// The comparison key of a path: its components joined with "/", the root
// marker kept in front. Components never hold a separator, so two paths
// have one key exactly when same_location_path holds.
std::string library_path_key(std::string_view path) {
  // "/a/b" gives "//a/b/" and "a/b" gives "a/b/", so the root marker keeps an absolute path apart
  // from a relative one.
  std::string key;
  for (const auto& part : library_path_components(path)) {
    key += part;
    key += '/';
  }
  return key;
}

std::string join_common(std::string base) {
  base = join_location(HOST_LOCATION_LAYOUT, std::move(base), "steamapps");
  return join_location(HOST_LOCATION_LAYOUT, std::move(base), "common");
}

}  // namespace

std::string_view steam_program_name(LocationLayout layout) {
  return layout == LocationLayout::windows ? "steam.exe" : "steam.sh";
}

// Differs from the program name outside Windows, where the file is "steam.sh" but the process is
// "steam"; the two must not be swapped.
std::string_view steam_process_name(LocationLayout layout) {
  return layout == LocationLayout::windows ? "steam.exe" : "steam";
}

std::string_view steamvr_program_path(LocationLayout layout) {
  return layout == LocationLayout::windows ? "bin/win64/vrmonitor.exe" : "bin/linux64/vrmonitor";
}

std::string_view steamvr_process_name(LocationLayout layout) {
  return layout == LocationLayout::windows ? "vrmonitor.exe" : "vrmonitor";
}

// "Not a directory" means that a parent in the path is a file, so nothing can exist there either.
// Oversized or invalid text leaves the code at zero and matches neither.
bool SteamMetadataError::not_found() const {
  return system == std::errc::no_such_file_or_directory || system == std::errc::not_a_directory;
}

std::expected<std::string, SteamMetadataError> read_steam_metadata_file(const std::string& path) {
  // The generic category lets not_found compare the number with std::errc values.
  const auto system_error = [](int e) { return std::unexpected(SteamMetadataError{{e, std::generic_category()}, {}}); };
  // Non-blocking, so that a pipe in the file's place cannot stall the
  // observation; only a regular file is read.
  auto file = support::open_foreign_file(path);
  if (!file) return system_error(file.error().error_number);
  if (file->size() > STEAM_METADATA_MAX_BYTES)
    return std::unexpected(SteamMetadataError{{}, std::string(STEAM_METADATA_OVERSIZED)});
  // The limit is applied again while reading, because the file can grow after its size was
  // checked.
  auto bytes = file->read_all(STEAM_METADATA_MAX_BYTES);
  if (!bytes && bytes.error().kind == support::UntrustedReadError::Kind::too_large)
    return std::unexpected(SteamMetadataError{{}, std::string(STEAM_METADATA_OVERSIZED)});
  if (!bytes) return system_error(bytes.error().error_number);
  std::string text = std::move(*bytes);
  if (!support::is_valid_utf8(text)) return std::unexpected(SteamMetadataError{{}, std::string(STEAM_METADATA_INVALID)});
  return text;
}

// Works line by line, unlike vdf_value: the key must open the line in exactly this case, and a
// line without a value is skipped.
std::vector<std::string> libraryfolders_vdf_paths(std::string_view text) {
  constexpr std::string_view key = "\"path\"";
  std::vector<std::string> paths;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = support::trim_white_space(line);
    if (!line.starts_with(key)) continue;
    std::string_view rest = support::trim_white_space(line.substr(key.size()));
    if (rest.empty()) continue;
    // The length test keeps a lone quote mark from counting as both the opening and the closing
    // one.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      rest = rest.substr(1, rest.size() - 2);
      if (rest.empty()) continue;
    }
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      path += rest[i];
      // A pair of backslashes becomes one, so D:\\Games gives D:\Games. Skipping the second means
      // that four give two; a single one is kept.
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '\\') ++i;
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

bool same_location_path(std::string_view a, std::string_view b) { return library_path_components(a) == library_path_components(b); }

std::optional<SteamLibraries> find_steam_libraries(const EnvironmentLocations& locations) {
  std::optional<std::string> install;
  // The registry value is used only if it names an existing folder; otherwise the first default
  // that exists is taken.
  if (auto value = locations.registry->read_string(RegistryHive::LocalMachine, STEAM_REGISTRY_KEY, STEAM_REGISTRY_VALUE);
      value && is_directory(*value))
    install = std::move(value);
  if (!install) {
    for (const auto& candidate : locations.steam_install_defaults) {
      if (is_directory(candidate)) {
        install = candidate;
        break;
      }
    }
  }
  if (!install) return std::nullopt;

  SteamLibraries found{*install, {join_common(*install)}};
  const std::string vdf =
      join_location(HOST_LOCATION_LAYOUT, join_location(HOST_LOCATION_LAYOUT, *install, "steamapps"), "libraryfolders.vdf");
  const auto text = read_steam_metadata_file(vdf);
  // A missing or unreadable list still leaves Steam's own library, which is always the first
  // entry.
  if (!text) return found;
  // Starts with Steam's own library, because the list may name the install folder again.
  std::set<std::string> known{library_path_key(found.library_common_folders.front())};
  for (auto& library : libraryfolders_vdf_paths(*text)) {
    std::string common = join_common(std::move(library));
    // insert reports true only for a new key, so a repeated folder is dropped and the first
    // spelling stays.
    if (known.insert(library_path_key(common)).second) found.library_common_folders.push_back(std::move(common));
  }
  return found;
}

}  // namespace qor::orchestrator

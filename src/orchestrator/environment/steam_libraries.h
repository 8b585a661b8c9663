#pragma once
// Where Steam is installed and which game libraries it knows.
//
// The installation comes from the registry's "InstallPath" (when it names an
// existing directory) or the first existing default folder of the locations;
// the libraries are the installation's own "steamapps/common" followed by the
// "path" lines of "steamapps/libraryfolders.vdf". Every call reads afresh and
// keeps nothing; safe on any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orchestrator/environment/locations.h"

namespace qor::orchestrator {

struct SteamLibraries {
  std::string install_folder;  // taken as found, no normalisation
  // The "steamapps/common" folder of every known library, the installation's
  // own first, without duplicates (as same_location_path compares). Never
  // empty; entries are not checked for existence.
  std::vector<std::string> library_common_folders;
  friend bool operator==(const SteamLibraries&, const SteamLibraries&) = default;
};

// The registry key and value that name Steam's installation folder.
inline constexpr std::string_view STEAM_REGISTRY_KEY = "SOFTWARE\\WOW6432Node\\Valve\\Steam";
inline constexpr std::string_view STEAM_REGISTRY_VALUE = "InstallPath";

// Metadata files larger than this are refused.
inline constexpr std::size_t STEAM_METADATA_MAX_BYTES = 2 * 1024 * 1024;
inline constexpr std::string_view STEAM_METADATA_OVERSIZED = "oversized Steam metadata";
inline constexpr std::string_view STEAM_METADATA_INVALID = "invalid Steam metadata";

// Why a metadata file could not be read: a system error (its kind kept), or
// one of the two texts above with an empty `system`.
struct SteamMetadataError {
  std::error_code system;
  std::string text;
  // The file (or a folder on its way) does not exist.
  bool not_found() const;
};

// The text of one of Steam's metadata files (libraryfolders.vdf, app
// manifests): a regular file (links followed; a pipe or device is refused
// without waiting on it) of at most STEAM_METADATA_MAX_BYTES (a file of
// exactly that size is read), valid UTF-8. No real installation comes near
// the limit; it keeps a hostile file from costing unbounded time and memory.
std::expected<std::string, SteamMetadataError> read_steam_metadata_file(const std::string& path);

// The library paths named by the "path" lines of a libraryfolders.vdf text,
// in file order: only lines that start (after trimming white space) with the
// quoted lower-case key count; the value loses one pair of quotes and each
// doubled backslash becomes one. Nothing else of the file's structure is
// read. Pure.
std::vector<std::string> libraryfolders_vdf_paths(std::string_view text);

// Whether two paths name the same place when written apart: "/" and "\" are
// one separator, repeated and trailing separators do not count, and neither
// does the letter case of a drive letter; other letter case does. Pure.
bool same_location_path(std::string_view a, std::string_view b);

// The Steam installation and its libraries, or none when no installation
// folder exists. A libraryfolders.vdf that read_steam_metadata_file refuses
// (missing, unreadable, oversized, not UTF-8) leaves the installation's own
// library alone and is not reported. Time and memory grow linearly with the
// file.
std::optional<SteamLibraries> find_steam_libraries(const EnvironmentLocations& locations);

// The file name of Steam's own program in `layout` ("steam.exe"; "steam.sh").
std::string_view steam_program_name(LocationLayout layout);

// The file name of Steam's running client in `layout` ("steam.exe"; "steam"):
// on this host steam.sh is a launcher script that brings the client up from
// a folder below the installation, so the running process never carries the
// program's name.
std::string_view steam_process_name(LocationLayout layout);

// SteamVR's monitor below its folder in `layout` ("bin/win64/vrmonitor.exe";
// "bin/linux64/vrmonitor", the native build Steam installs on this host, which
// bin/vrmonitor.sh brings up), and the name it runs as ("vrmonitor.exe";
// "vrmonitor").
std::string_view steamvr_program_path(LocationLayout layout);
std::string_view steamvr_process_name(LocationLayout layout);

}  // namespace qor::orchestrator

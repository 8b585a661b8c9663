#pragma once
// Whether one Steam application is installed, where its program is and which
// build it is, decided from Steam's own files: the app manifest
// "appmanifest_<appid>.acf" beside each library's "common" folder and the
// program it names. The external VR tools are observed this way.
//
// Nothing here reports an error except read_steam_metadata_file: every
// problem of an evaluation becomes the state "unknown" (unreadable or
// inconsistent metadata, an inaccessible program) or "incomplete" (something
// present, but not fully installed). Everything is safe on any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/locations.h"
#include "orchestrator/environment/steam_libraries.h"

namespace qor::orchestrator {

// One external tool that Steam installs.
struct SteamToolDescriptor {
  std::string id;              // the tool's id word
  std::string appid;           // Steam application id, decimal text
  std::string install_folder;  // folder name under a library's "steamapps/common"
  std::string executable;      // program path relative to the install folder (may hold "/")
  std::string process_name;    // the program's file name in lower case
  friend bool operator==(const SteamToolDescriptor&, const SteamToolDescriptor&) = default;
};

enum class SteamAppState { installed, incomplete, missing, unknown };

// "installed", "incomplete", "missing" or "unknown".
std::string_view steam_app_state_text(SteamAppState state);

struct SteamAppObservation {
  std::optional<std::string> executable;  // only when installed
  std::optional<std::string> build_id;    // 1 to 32 ASCII digits; only when installed
  SteamAppState state = SteamAppState::unknown;
  bool steam_ready = false;  // Steam's own program was found
  friend bool operator==(const SteamAppObservation&, const SteamAppObservation&) = default;
};

// The value after the one quoted string equal to `key` (ASCII letter case
// ignored), taken verbatim. Only the sequence of quoted strings is seen:
// braces, nesting and escapes are not interpreted, and a key counts wherever
// it stands. Absent when the key is not there, has no following string, or
// matches again after a value was found (ambiguous). Pure.
std::optional<std::string> vdf_value(std::string_view text, std::string_view key);

// The text when it is 1 to 32 ASCII digits, else none. Pure.
std::optional<std::string> valid_steam_number(const std::optional<std::string>& text);

// The application's state across `library_folders` (each a "common" folder),
// in order: the first library that holds a complete installation answers
// "installed"; otherwise the state reached, where "unknown" (the starting
// state when the library list was unreadable) is never lowered again.
SteamAppObservation read_steam_app_manifest(const std::vector<std::string>& library_folders, bool steam_ready,
                                            bool library_list_unreadable, const SteamToolDescriptor& descriptor);

// One tool's view of Steam. Holds copies; observes afresh on every call.
class SteamToolEnvironment {
 public:
  SteamToolEnvironment(EnvironmentLocations locations, SteamToolDescriptor descriptor);

  // The tool's observation over the Steam libraries of the locations, or over
  // their default library folders when Steam is not installed.
  SteamAppObservation observe_app() const;

  const SteamToolDescriptor& descriptor() const { return descriptor_; }
  const EnvironmentLocations& locations() const { return locations_; }

 private:
  EnvironmentLocations locations_;
  std::vector<std::string> default_library_folders_;  // the locations' steam_common_defaults
  SteamToolDescriptor descriptor_;
};

// A SteamToolEnvironment over a copy of `locations`. Never fails.
SteamToolEnvironment new_steam_tool_environment(const EnvironmentLocations& locations,
                                                const SteamToolDescriptor& descriptor);

}  // namespace qor::orchestrator

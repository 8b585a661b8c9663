/*
 * Turns what is on disk into check items: an id, a zone, a presence and JSON facts that say where
 * something was found or which places were searched. The Steam-based observers get their folders
 * from library_roots, probe them in order with stat_mode and stop at the first match. Results go
 * out through item, whose zone defaults to play. Paths stay raw bytes while probing and are made
 * valid UTF-8 only when written into facts.
 */
#include "orchestrator/environment/steam_observation.h"

#include <sys/stat.h>

#include <cstdint>

#include "orchestrator/environment/steam_libraries.h"
#include "orchestrator/environment/unity_hub.h"
#include "support/fs/foreign_files.h"
#include "support/fs/free_space.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

Value texts(const std::vector<std::string>& paths) {
  auto out = Value::array();
  for (const auto& path : paths) out.push_back(support::to_utf8_lossy(path));
  return out;
}

EnvironmentCheckItemV1 item(std::string_view check_id, Presence presence, Value facts,
                            CheckZone zone = CheckZone::play) {
  EnvironmentCheckItemV1 out;
  out.check_id = std::string(check_id);
  out.zone = zone;
  out.presence = presence;
  out.facts = std::move(facts);
  return out;
}

// Both layers of the status result must hold a value before the mode is read. Whatever leaves
// either one empty counts as "not there", so callers cannot tell a missing path from one whose
// status could not be had.
bool stat_mode(const std::string& path, bool (*is)(mode_t)) {
  auto st = support::foreign_status(path);
  return st && st->has_value() && is((*st)->st_mode);
}
// S_ISDIR and S_ISREG are macros and cannot be passed as function pointers, hence these wrappers.
bool is_dir_mode(mode_t m) { return S_ISDIR(m); }
bool is_file_mode(mode_t m) { return S_ISREG(m); }
bool any_mode(mode_t) { return true; }

// Without a Steam installation the default library folders are searched instead, so a game can be
// detected while observe_steam reports not_detected.
std::vector<std::string> library_roots(const EnvironmentLocations& locations) {
  auto steam = find_steam_libraries(locations);
  return steam ? std::move(steam->library_common_folders) : locations.steam_common_defaults;
}

std::string observation_join(std::string base, std::string_view component) {
  return join_location(HOST_LOCATION_LAYOUT, std::move(base), component);
}

}  // namespace

EnvironmentCheckItemV1 observe_steam(const EnvironmentLocations& locations) {
  auto facts = Value::object();
  if (const auto steam = find_steam_libraries(locations)) {
    facts["path"] = support::to_utf8_lossy(steam->install_folder);
    facts["libraryRoots"] = texts(steam->library_common_folders);
    return item("steam", Presence::detected, std::move(facts));
  }
  facts["registryKey"] = std::string(STEAM_REGISTRY_TEXT);
  facts["searchedCandidates"] = texts(locations.steam_install_defaults);
  return item("steam", Presence::not_detected, std::move(facts));
}

EnvironmentCheckItemV1 observe_vrchat_game(const EnvironmentLocations& locations) {
  const auto roots = library_roots(locations);
  auto facts = Value::object();
  for (const auto& root : roots) {
    const std::string exe = observation_join(observation_join(root, "VRChat"), "VRChat.exe");
    // Needs a regular file: a folder called VRChat.exe is passed over and the search goes on in
    // the next library.
    if (stat_mode(exe, is_file_mode)) {
      facts["exe"] = support::to_utf8_lossy(exe);
      return item("vrchat", Presence::detected, std::move(facts));
    }
  }
  facts["searchedRoots"] = texts(roots);
  return item("vrchat", Presence::not_detected, std::move(facts));
}

EnvironmentCheckItemV1 observe_steam_app_folder(const EnvironmentLocations& locations, std::string_view check_id,
                                                std::string_view app_folder) {
  const auto roots = library_roots(locations);
  auto facts = Value::object();
  for (const auto& root : roots) {
    const std::string folder = observation_join(root, app_folder);
    if (stat_mode(folder, is_dir_mode)) {
      facts["root"] = support::to_utf8_lossy(folder);
      return item(check_id, Presence::detected, std::move(facts));
    }
  }
  facts["searchedRoots"] = texts(roots);
  return item(check_id, Presence::not_detected, std::move(facts));
}

EnvironmentCheckItemV1 observe_runtime_folder(std::string_view check_id, const std::vector<std::string>& candidates) {
  auto facts = Value::object();
  for (const auto& candidate : candidates) {
    // Accepts a path of any kind, unlike the library searches, which insist on a file or a
    // directory.
    if (stat_mode(candidate, any_mode)) {
      facts["root"] = support::to_utf8_lossy(candidate);
      // Set on a hit as well, after root, so the facts show the full candidate list in both
      // outcomes.
      facts["searchedCandidates"] = texts(candidates);
      return item(check_id, Presence::detected, std::move(facts));
    }
  }
  facts["searchedCandidates"] = texts(candidates);
  return item(check_id, Presence::not_detected, std::move(facts));
}

EnvironmentCheckItemV1 observe_disk_space(const std::string& folder, CheckZone zone) {
  auto facts = Value::object();
  // Set before the volume is asked, so that a failed item still names its folder.
  facts["target"] = support::to_utf8_lossy(folder);
  // An empty folder is not looked up at all and takes the same failure path as a volume that gives
  // no answer.
  const auto space = folder.empty() ? std::nullopt : support::free_space_of(folder);
  if (!space) {
    auto failed = item("disk_space", Presence::detection_failed, std::move(facts), zone);
    failed.error_code = std::string(ENV_READ_FAILED);
    return failed;
  }
  facts["freeBytes"] = space->free_bytes;
  facts["totalBytes"] = space->total_bytes;
  return item("disk_space", Presence::detected, std::move(facts), zone);
}

std::vector<EnvironmentCheckItemV1> observe_core_software(const EnvironmentLocations& locations) {
  // Braced elements are evaluated left to right, which fixes the order of the items. The first
  // three each look up the Steam libraries again, so a change on disk in between can show in one
  // item and not in another.
  return {observe_steam(locations), observe_vrchat_game(locations),
          observe_steam_app_folder(locations, "steamvr", "SteamVR"),
          observe_runtime_folder("pico_runtime", locations.vr_runtime_folders.pico_connect),
          observe_unity_hub(locations)};
}

}  // namespace qor::orchestrator

#pragma once
// Check items for the software the play routes need, built over the Steam
// libraries and the locations' candidate folders, and the free space of a
// disk. Each call observes afresh and keeps nothing; safe on any thread.
// None of these fails: what is missing becomes `not_detected`, and only the
// disk observation reports `detection_failed`. Paths in facts are display
// text (ill-formed bytes as U+FFFD).

#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/locations.h"

namespace qor::orchestrator {

// Where observe_steam says it looked for Steam when it was not found.
inline constexpr std::string_view STEAM_REGISTRY_TEXT = "HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam:InstallPath";
inline constexpr std::string_view ENV_READ_FAILED = "qor.env.read_failed";

// "steam" (zone play): facts path and libraryRoots when found; registryKey and
// searchedCandidates otherwise.
EnvironmentCheckItemV1 observe_steam(const EnvironmentLocations& locations);

// "vrchat" (zone play): the first "<library>/VRChat/VRChat.exe" that is a file
// (facts exe), else searchedRoots.
EnvironmentCheckItemV1 observe_vrchat_game(const EnvironmentLocations& locations);

// `check_id` (zone play): the first library folder holding the directory
// `app_folder` (facts root), else searchedRoots.
EnvironmentCheckItemV1 observe_steam_app_folder(const EnvironmentLocations& locations, std::string_view check_id,
                                                std::string_view app_folder);

// `check_id` (zone play): the first candidate that exists as file or folder
// (facts root, then searchedCandidates), else searchedCandidates alone.
EnvironmentCheckItemV1 observe_runtime_folder(std::string_view check_id, const std::vector<std::string>& candidates);

// "disk_space" in `zone`: target, freeBytes (available to this user) and
// totalBytes of the volume holding `folder`; detection_failed with
// "qor.env.read_failed" and target alone when the volume cannot be asked.
EnvironmentCheckItemV1 observe_disk_space(const std::string& folder, CheckZone zone);

// The five items the play routes need, in this order: "steam", "vrchat",
// "steamvr", "pico_runtime" (the locations' pico_connect folders) and
// "unity_hub" (zone create). Each is observed on its own.
std::vector<EnvironmentCheckItemV1> observe_core_software(const EnvironmentLocations& locations);

}  // namespace qor::orchestrator

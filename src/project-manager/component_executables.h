#pragma once
// Per-component verdicts over the core-software check items and the
// production editor folders: whether Steam, VRChat, SteamVR, the PICO runtime
// and Unity Hub have a usable executable (the play routes ask), and what
// deployment still has to install. Only reads; never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/deployment/plan.h"
#include "orchestrator/environment/check_items.h"
#include "project-manager/editor_verify.h"

namespace qor::pm {

// The executable of `component` found at `location`: "steam" Steam's own
// program in it (steam_program_name: the launcher "steam.sh" on this host,
// which Steam installs in place of "steam.exe"), "steamvr" its monitor under
// it (steamvr_program_path: "bin/linux64/vrmonitor" on this host),
// "pico_runtime" "PICO Connect.exe" in it, "vrchat" and "unity_hub" the
// location itself; none for any other component. Pure.
std::optional<std::string> component_executable(std::string_view component, std::string_view location);

// Whether that executable exists and is a file (links followed, folders not).
bool has_component_executable(std::string_view component, std::string_view location);

// The location fact of an item: the first of "exe", "path" and "root" that is
// present, when it is text (a present fact of another type gives none and
// ends the lookup).
std::optional<std::string> item_location(const orchestrator::EnvironmentCheckItemV1& item);

struct ExecutableObservation {
  std::string component;
  std::string state;  // "verified", "unusable", "missing" or "unknown"
  std::optional<std::string> executable;
  friend bool operator==(const ExecutableObservation&, const ExecutableObservation&) = default;
};

// One observation per requested component, in order, from the first item with
// that check id (none: "unknown"). The executable comes from the location for
// "steam", "steamvr", "pico_runtime" and "vrchat" only, whatever the state.
std::vector<ExecutableObservation> observe_component_executables(
    const std::vector<orchestrator::EnvironmentCheckItemV1>& items, const std::vector<std::string>& components);

// One deployment observation per item, in item order: the item's location,
// no version, and verified / unsuitable / missing / detection_failed.
std::vector<orchestrator::DeploymentObservation> observations_from_check_items(
    std::vector<orchestrator::EnvironmentCheckItemV1> items);

// The production editor folders "2022.3.22f1" and "2022.3.22f1c1" under
// `editors_root` as "unity_editor" observations: missing (version = the
// folder name) when the folder's metadata cannot be read; detection_failed
// when it holds no verifiable editor; else the verified version, verified
// when it is either production version, unsuitable otherwise.
std::vector<orchestrator::DeploymentObservation> observe_target_editor_folders(
    const std::string& editors_root, const EditorVersionReader& reader, const EditorLayout& layout);
// The same with this host's version reader and editor layout.
std::vector<orchestrator::DeploymentObservation> observe_target_editor_folders(const std::string& editors_root);

}  // namespace qor::pm

/*
 * Turns environment check items and editor folders into verdicts about what can be run. The chain
 * for a check item is the same in both forms: its location fact is read, the component's rule
 * turns that into a program path, and the path must name a regular file. The editor folders take
 * another route, where the version found inside decides instead of a fact. Failures are folded
 * into states such as "unusable" or detection_failed, so callers get a full list in a fixed order.
 * No state is kept between calls.
 */
#include "project-manager/component_executables.h"

#include <sys/stat.h>

#include <algorithm>

#include "orchestrator/environment/locations.h"
#include "orchestrator/environment/steam_libraries.h"
#include "project-manager/manager_files.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"

namespace qor::pm {

namespace {

using orchestrator::ComponentPresence;
using orchestrator::DeploymentObservation;
using orchestrator::EnvironmentCheckItemV1;
using orchestrator::Presence;

// These serve twice, as the folder names to look in and as the version texts that count as
// production. Their order fixes the order of the result, which the deployment adapter pairs by
// index with its own two version names, so the two lists must stay in step.
constexpr std::string_view kProductionFolders[] = {"2022.3.22f1", "2022.3.22f1c1"};

std::string joined(std::string_view location, std::string_view name) {
  return orchestrator::join_location(orchestrator::HOST_LOCATION_LAYOUT, std::string(location), name);
}

// With duplicate ids the first item wins. The pointer leads into `items` and lasts only as long as
// that vector is left unchanged.
const EnvironmentCheckItemV1* find_item(const std::vector<EnvironmentCheckItemV1>& items, std::string_view id) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.check_id == id; });
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> component_executable(std::string_view component, std::string_view location) {
  if (component == "steam") return joined(location, orchestrator::steam_program_name(orchestrator::HOST_LOCATION_LAYOUT));
  if (component == "steamvr") {
    return joined(location, orchestrator::steamvr_program_path(orchestrator::HOST_LOCATION_LAYOUT));
  }
  if (component == "pico_runtime") return joined(location, "PICO Connect.exe");
  // For these two the location fact already names the program itself, so a folder given here later
  // fails the regular file test.
  if (component == "vrchat" || component == "unity_hub") return std::string(location);
  return std::nullopt;
}

bool has_component_executable(std::string_view component, std::string_view location) {
  const auto exe = component_executable(component, location);
  return exe && is_regular(*exe);
}

std::optional<std::string> item_location(const EnvironmentCheckItemV1& item) {
  for (const auto* key : {"exe", "path", "root"}) {
    const auto fact = item.facts.find(key);
    if (fact == item.facts.end()) continue;
    if (!fact->is_string()) return std::nullopt;
    return fact->get<std::string>();
  }
  return std::nullopt;
}

std::vector<ExecutableObservation> observe_component_executables(const std::vector<EnvironmentCheckItemV1>& items,
                                                                 const std::vector<std::string>& components) {
  std::vector<ExecutableObservation> out;
  for (const auto& component : components) {
    // "unknown" stands in two cases: no item has this id, or the item's detection failed.
    ExecutableObservation observation{component, "unknown", std::nullopt};
    if (const auto* item = find_item(items, component)) {
      const auto location = item_location(*item);
      switch (item->presence) {
        case Presence::detected:
          // A detected item without a usable location is "unusable", since there is nothing to
          // test.
          observation.state = location && has_component_executable(component, *location) ? "verified" : "unusable";
          break;
        case Presence::not_detected:
          observation.state = "missing";
          break;
        case Presence::detection_failed:
          break;
      }
      // The path is filled in even for a "missing" component: a SteamVR item not detected, with
      // root R, still gives R/bin/linux64/vrmonitor. Unity Hub is left out here although its state
      // above rests on the same path.
      if (location && component != "unity_hub") observation.executable = component_executable(component, *location);
    }
    out.push_back(std::move(observation));
  }
  return out;
}

// Takes the items by value so that their ids can be moved into the result.
std::vector<DeploymentObservation> observations_from_check_items(std::vector<EnvironmentCheckItemV1> items) {
  std::vector<DeploymentObservation> out;
  for (auto& item : items) {
    DeploymentObservation observation;
    observation.location = item_location(item);
    switch (item.presence) {
      case Presence::detected:
        observation.presence = observation.location && has_component_executable(item.check_id, *observation.location)
                                   ? ComponentPresence::verified
                                   : ComponentPresence::unsuitable;
        break;
      case Presence::not_detected:
        observation.presence = ComponentPresence::missing;
        break;
      case Presence::detection_failed:
        observation.presence = ComponentPresence::detection_failed;
        break;
    }
    // Moved last, because the check in the switch still reads the id.
    observation.component = std::move(item.check_id);
    out.push_back(std::move(observation));
  }
  return out;
}

std::vector<DeploymentObservation> observe_target_editor_folders(const std::string& editors_root,
                                                                 const EditorVersionReader& reader,
                                                                 const EditorLayout& layout) {
  std::vector<DeploymentObservation> out;
  for (const auto folder : kProductionFolders) {
    DeploymentObservation observation{"unity_editor", ComponentPresence::missing, std::nullopt, std::nullopt};
    // The untouched path is used for file access below; only the reported location is made valid
    // UTF-8, which may alter its bytes.
    const std::string location = joined(editors_root, folder);
    observation.location = support::to_utf8_lossy(location);
    // A failed status call and an answer without a status both count as missing.
    if (const auto st = support::foreign_status(location); !st || !*st) {
      observation.version = std::string(folder);
    } else if (const auto verified = verify_editor_root(location, reader, layout); !verified) {
      // No version is given here, as none could be verified.
      observation.presence = ComponentPresence::detection_failed;
    } else {
      observation.version = verified->version.text;
      // Compared with both names, not just this folder's: 2022.3.22f1c1 found inside the folder
      // 2022.3.22f1 is still verified.
      const bool production = std::find(std::begin(kProductionFolders), std::end(kProductionFolders),
                                        verified->version.text) != std::end(kProductionFolders);
      observation.presence = production ? ComponentPresence::verified : ComponentPresence::unsuitable;
    }
    out.push_back(std::move(observation));
  }
  return out;
}

std::vector<DeploymentObservation> observe_target_editor_folders(const std::string& editors_root) {
  return observe_target_editor_folders(editors_root, HostEditorVersionReader(), host_editor_layout());
}

}  // namespace qor::pm

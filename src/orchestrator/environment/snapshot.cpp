/*
 * Collects the environment checks of one zone, or of both zones with a capture time, by calling
 * the separate observers in a fixed order on the calling thread. The facade supplies the locations
 * and the helpers that some observers need.
 */
#include "orchestrator/environment/snapshot.h"

#include "orchestrator/environment/network_check.h"
#include "orchestrator/environment/play_checks.h"
#include "orchestrator/environment/steam_observation.h"
#include "orchestrator/environment/unity_hub.h"

namespace qor::orchestrator {

// Each observer adds exactly one item, so play gives 18 items and the other branch 5, in the order
// written here.
std::vector<EnvironmentCheckItemV1> observe_environment_zone(const EnvironmentFacade& facade, CheckZone zone) {
  const auto& l = facade.locations;
  const auto& vr = l.vr_runtime_folders;
  std::vector<EnvironmentCheckItemV1> items;
  if (zone == CheckZone::play) {
    items.push_back(observe_steam(l));
    items.push_back(observe_vrchat_game(l));
    items.push_back(observe_steam_app_folder(l, "steamvr", "SteamVR"));
    items.push_back(observe_openxr_runtime(l));
    items.push_back(observe_runtime_folder("oculus_runtime", vr.oculus));
    items.push_back(observe_runtime_folder("pico_runtime", vr.pico_connect));
    items.push_back(observe_runtime_folder("vive_runtime", vr.vive));
    items.push_back(observe_runtime_folder("virtual_desktop", vr.virtual_desktop));
    items.push_back(observe_alvr(l));
    items.push_back(observe_steam_app_folder(l, "psvr2", "PlayStation VR2 App"));
    items.push_back(observe_steam_app_folder(l, "bigscreen_beyond", "Bigscreen Beyond Driver"));
    items.push_back(observe_runtime_folder("pimax_runtime", vr.pimax));
    items.push_back(observe_runtime_folder("varjo_runtime", vr.varjo));
    items.push_back(observe_runtime_folder("hp_omnicept", vr.hp_omnicept));
    items.push_back(observe_network(l.reachability_targets));
    items.push_back(observe_windows_version(l));
    items.push_back(observe_gpus(l));
    items.push_back(observe_disk_space(l.home_folder, CheckZone::play));
  } else {
    items.push_back(observe_unity_hub(l));
    items.push_back(observe_unity_editors(l));
    // This branch dereferences `process_runner` and `vcc_settings_reader`, so both must be set for
    // it; the play branch uses neither.
    items.push_back(observe_vpm_client(l, *facade.process_runner, facade.vpm_library, facade.vpm_library_version));
    items.push_back(observe_vcc_projects(l, *facade.vcc_settings_reader));
    items.push_back(observe_disk_space(l.home_folder, CheckZone::create));
  }
  return items;
}

// Play items come first, then create items. `clock` must be set as well.
EnvironmentSnapshot capture_environment_snapshot(const EnvironmentFacade& facade) {
  EnvironmentSnapshot snapshot;
  snapshot.items = observe_environment_zone(facade, CheckZone::play);
  // The loop keeps the returned vector alive until it ends, so its items can be moved out.
  for (auto& item : observe_environment_zone(facade, CheckZone::create)) snapshot.items.push_back(std::move(item));
  // Read after both zones, so the time marks the end of the capture.
  snapshot.captured_at = facade.clock->now_text();
  return snapshot;
}

}  // namespace qor::orchestrator

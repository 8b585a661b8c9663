#include "provider-host/environment_settings.h"

#include "provider-host/editor_selection.h"
#include "provider-host/service_faces.h"

namespace qor::host {

EnvironmentLocations host_default_install_locations() {
  EnvironmentLocations locations;
  locations.hub_editors_folder = std::string(DEFAULT_EDITORS_ROOT);
  locations.vcc_settings_files = vcc_settings_candidates(process_face_environment());
  return locations;
}

EnvironmentSettings orchestrator_environment_settings(EnvironmentLocations defaults, const ReadEnv& read_env) {
  if (auto editors = read_env("QOR_UNITY_EDITORS_ROOT")) defaults.hub_editors_folder = *editors;
  EnvironmentSettings settings;
  settings.settings_candidates = defaults.vcc_settings_files;
  settings.locations = std::move(defaults);
  return settings;
}

}  // namespace qor::host

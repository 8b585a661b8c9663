#include "provider-host/faces/environment_settings.h"


namespace qor::host {

EnvironmentLocations host_default_install_locations() {
  return orchestrator::default_install_locations();
}

EnvironmentSettings orchestrator_environment_settings(EnvironmentLocations defaults, const ReadEnv& read_env) {
  if (auto editors = read_env("QOR_UNITY_EDITORS_ROOT")) defaults.hub_editors_folder = *editors;
  EnvironmentSettings settings;
  settings.settings_candidates = defaults.vcc_settings_files;
  settings.locations = std::move(defaults);
  return settings;
}

}  // namespace qor::host

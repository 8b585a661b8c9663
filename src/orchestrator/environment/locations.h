#pragma once
// Where the environment observations look: one record of default locations,
// built once per observing service from the process environment and never
// refreshed.
//
// Two layouts: `windows` gives the Windows texts (drive letters, backslashes,
// AppData folders); `linux_host` gives the places the same programs use on this
// host (Steam under ~/.local/share/Steam, Unity Hub's editors under
// ~/Unity/Hub/Editor, the Hub at /opt/unityhub/unityhub, the Creator
// Companion under the XDG data folder, OpenVR's paths file under the XDG
// config folder), joins its paths with "/", and keeps the Windows texts for
// what has no place here (registry keys, the default programs folder).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/registry.h"

namespace qor::orchestrator {

enum class LocationLayout { windows, linux_host };

// The layout of the host the program runs on.
inline constexpr LocationLayout HOST_LOCATION_LAYOUT = LocationLayout::linux_host;

// The VRChat web site, probed by the connection check.
inline constexpr std::string_view VRCHAT_WEB_HOST = "vrchat.com";
// The VPM command-line client, found through the program search.
inline constexpr std::string_view VPM_CLI_COMMAND = "vpm";

// Candidate install folders of VR runtimes, tried in order.
struct VrRuntimeFolders {
  std::vector<std::string> oculus;           // "oculus_runtime"
  std::vector<std::string> pico_connect;     // "pico_runtime"
  std::vector<std::string> vive;             // "vive_runtime"
  std::vector<std::string> virtual_desktop;  // "virtual_desktop"
  std::vector<std::string> alvr;             // "alvr"
  std::vector<std::string> pimax;            // "pimax_runtime"
  std::vector<std::string> varjo;            // "varjo_runtime"
  std::vector<std::string> hp_omnicept;      // "hp_omnicept"
  friend bool operator==(const VrRuntimeFolders&, const VrRuntimeFolders&) = default;
};

// Paths are kept as built: no normalisation and no existence check. Lists
// keep the order in which observers try them.
struct EnvironmentLocations {
  std::string home_folder;
  std::string local_low_folder;
  std::vector<std::string> steam_install_defaults;
  std::vector<std::string> steam_common_defaults;
  std::vector<std::string> unity_hub_executables;
  std::vector<RegistryKeyRef> unity_hub_uninstall_keys;
  std::string hub_editors_folder;
  std::string vpm_cli_command;
  std::vector<std::string> reachability_targets;  // "host:port"
  VrRuntimeFolders vr_runtime_folders;
  std::vector<std::string> openvr_paths_files;
  std::vector<std::string> vcc_settings_files;
  std::shared_ptr<const RegistrySource> registry;  // never null
};

// Variable name to raw value; a value that is not valid UTF-8 counts as unset.
using EnvironmentVariables = std::map<std::string, std::string, std::less<>>;

// The process environment, read once.
EnvironmentVariables process_environment_variables();

// The XDG base folders of this host over `env`: XDG_DATA_HOME and
// XDG_CONFIG_HOME when set to an absolute path, else HOME's ".local/share"
// and ".config" (relative only when HOME is unset too). Pure.
std::string xdg_data_home(const EnvironmentVariables& env);
std::string xdg_config_home(const EnvironmentVariables& env);

// The locations of `layout` over `env`, reading through `registry`. Pure.
EnvironmentLocations install_locations_for(const EnvironmentVariables& env, LocationLayout layout,
                                           std::shared_ptr<const RegistrySource> registry);

// The VR runtime folders over `env`: built from LOCALAPPDATA (else HOME
// itself, else nothing, which leaves relative candidates such as "Oculus")
// and ProgramFiles (else "C:\Program Files"). Joined as `layout` joins,
// except that in the host layout a folder in Windows drive form (the default
// programs folder, "C:\Varjo") keeps Windows joins. Pure.
VrRuntimeFolders vr_runtime_folders_for(const EnvironmentVariables& env, LocationLayout layout);

// The locations of this host: the process environment, HOST_LOCATION_LAYOUT
// and registry_source_for_host(). Never fails.
EnvironmentLocations default_install_locations();

// Joins path components as `layout` does: nothing is added after an empty
// base or one that already ends in a separator.
std::string join_location(LocationLayout layout, std::string base, std::string_view component);

}  // namespace qor::orchestrator

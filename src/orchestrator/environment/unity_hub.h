#pragma once
// Finds the Unity Hub program: the fixed install paths of the locations,
// then the Hub's uninstall entries ("DisplayIcon"), then the current user's
// packaged-application repository. Reported as the "unity_hub" check item
// (zone create); never fails and keeps no state.

#include <string>
#include <string_view>

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/locations.h"

namespace qor::orchestrator {

inline constexpr std::string_view UNITY_HUB_PACKAGE_PREFIX = "UnityTechnologies.UnityHub_";
inline constexpr std::string_view PACKAGE_REPOSITORY_KEY =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";

// Whether a package full name begins with UNITY_HUB_PACKAGE_PREFIX (byte for
// byte, letter case included). Pure.
bool is_unity_hub_package_family(std::string_view package_full_name);

// The program path in a "DisplayIcon" value: trimmed, unquoted, and without
// a trailing ",<digits>" icon index (",-1" stays); may be empty. Pure.
std::string clean_display_icon(std::string_view icon);

// The "unity_hub" item: detected with exe and via ("path", "registry" with
// registryKey, or "package" with package), or not_detected with candidates
// and registryKeys.
EnvironmentCheckItemV1 observe_unity_hub(const EnvironmentLocations& locations);

}  // namespace qor::orchestrator

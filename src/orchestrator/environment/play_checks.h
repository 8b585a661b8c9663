#pragma once
// The play-zone checks the environment snapshot makes itself: the OpenXR
// active runtime, ALVR, the Windows version and the display adapters. Each
// reads the registry and files afresh through the locations, keeps nothing
// and never fails: a failure is an item (detection_failed with
// "qor.env.read_failed" where a file could not be read or parsed).

#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/locations.h"

namespace qor::orchestrator {

inline constexpr std::string_view OPENXR_KEY = "SOFTWARE\\Khronos\\OpenXR\\1";
inline constexpr std::string_view WINDOWS_VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view DISPLAY_ADAPTER_CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

// The driver description ("DriverDesc") of display adapter `subkey`, or none.
std::optional<std::string> read_display_adapter_description(const EnvironmentLocations& locations,
                                                            std::string_view subkey);

// The value's text when it is a JSON string whose full Unicode lower-case form
// contains `needle` (given in lower case), else none. Pure.
std::optional<std::string> driver_entry_matches(std::string_view needle, const support::json::Value& value);

// "openxr_runtime": the runtime name of the manifest that "ActiveRuntime"
// names (HKLM first, then HKCU).
EnvironmentCheckItemV1 observe_openxr_runtime(const EnvironmentLocations& locations);

// "alvr": an ALVR folder, else an "alvr" driver among the external drivers
// of the first OpenVR paths file.
EnvironmentCheckItemV1 observe_alvr(const EnvironmentLocations& locations);

// "windows": product name, display version and build from the registry.
EnvironmentCheckItemV1 observe_windows_version(const EnvironmentLocations& locations);

// "gpu": the descriptions of display adapters "0000" to "0009", in order.
EnvironmentCheckItemV1 observe_gpus(const EnvironmentLocations& locations);

}  // namespace qor::orchestrator

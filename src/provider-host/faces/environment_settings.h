#pragma once
// The environment settings the orchestrator program hands to the host: the
// default install locations every environment observation starts from, and
// a second copy of their Creator Companion settings-file candidates. Their
// presence is what makes the host build its environment service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/locations.h"

namespace qor::host {

using EnvironmentLocations = orchestrator::EnvironmentLocations;

// The one place the host asks for the default install locations; reads the
// process environment.
EnvironmentLocations host_default_install_locations();

struct EnvironmentSettings {
  EnvironmentLocations locations;
  std::vector<std::string> settings_candidates;  // a copy of locations.vcc_settings_files
};

// Reads a variable: its raw value, or nothing when unset.
using ReadEnv = std::function<std::optional<std::string>(std::string_view name)>;

// The orchestrator program's settings over `defaults`: QOR_UNITY_EDITORS_ROOT,
// when set at all (an empty value too), replaces the Hub editors folder; no
// other variable is read.
EnvironmentSettings orchestrator_environment_settings(EnvironmentLocations defaults, const ReadEnv& read_env);

}  // namespace qor::host

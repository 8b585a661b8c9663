#pragma once
// Two of the create-zone checks: the Unity editors under the Hub's editors
// folder, and the Creator Companion's project registry. Each reads afresh,
// keeps nothing and never fails.

#include <memory>
#include <string>
#include <vector>

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/editor_targets.h"
#include "orchestrator/environment/locations.h"
#include "orchestrator/environment/manager_settings.h"
#include "orchestrator/process/runner.h"

namespace qor::orchestrator {

// How the observations read the Creator Companion's settings. Stateless;
// callable from any thread.
class VccSettingsReader {
 public:
  virtual ~VccSettingsReader() = default;
  virtual VccCapability read_vcc_settings_projects(const std::vector<std::string>& candidates,
                                                   std::vector<ManagerDiagnostic>& diagnostics) const = 0;
};

// The reader over the settings files themselves.
std::shared_ptr<const VccSettingsReader> file_vcc_settings_reader();

// One object per editor, in order: version (as the folder spells it), path,
// classification and guidanceCode.
support::json::Value editor_findings_to_json(const std::vector<InstalledEditor>& editors);

// "unity_editors" (zone create): root, productionTarget and editors when any
// are installed; root and reason with "qor.env.read_failed" when the folder
// cannot be listed; root alone otherwise.
EnvironmentCheckItemV1 observe_unity_editors(const EnvironmentLocations& locations);

// "vcc" (zone create): the presence and error code of the settings read, and
// facts settingsPath, projectsSource, registeredProjects, registeredFolders
// (counts) and diagnostics.
EnvironmentCheckItemV1 observe_vcc_projects(const EnvironmentLocations& locations, const VccSettingsReader& reader);

// How long and how much the stand-alone VPM client's "--version" run may take.
inline constexpr RunDuration VPM_CLIENT_TIME_LIMIT{30, 0};
inline constexpr std::size_t VPM_CLIENT_MAX_OUTPUT_BYTES = 65536;

// "vpm" (zone create), always detected: facts embedded (the built-in client
// `library` and its `version`) and standaloneCli (state, exe, and version or
// exitCode) from one "<vpm_cli_command> --version" run through `runner`.
EnvironmentCheckItemV1 observe_vpm_client(const EnvironmentLocations& locations, const ProcessRunner& runner,
                                          std::string_view library, std::string_view library_version,
                                          RunDuration time_limit = VPM_CLIENT_TIME_LIMIT);

}  // namespace qor::orchestrator
